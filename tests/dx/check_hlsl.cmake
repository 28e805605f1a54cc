# Runs glslangValidator's HLSL front end over every compute shader of
# shader_list.txt (entry point, source, defines), compiling each to SPIR-V:
# syntax, types, registers, entry points and thread-group sizes are checked.
# Usage: cmake -DVALIDATOR=... -DSHADERS=<dir> -P check_hlsl.cmake
file(STRINGS ${SHADERS}/shader_list.txt lines)
set(failed 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  separate_arguments(fields UNIX_COMMAND "${line}")
  list(POP_FRONT fields entry source)
  execute_process(
    COMMAND ${VALIDATOR} -D -V -S comp -e ${entry} --target-env vulkan1.1 ${fields}
            -o ${CMAKE_CURRENT_BINARY_DIR}/hlsl_check.spv ${SHADERS}/${source}
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${entry} (${source} ${fields}): ${output}")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "glslangValidator refused HLSL sources")
endif()
