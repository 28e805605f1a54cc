#!/usr/bin/env python3
"""Compiles every compute shader of shader_list.txt to SPIR-V with
glslangValidator's HLSL front end, once per precision of the typed views, and
writes a C++ source holding the modules and what each one binds.

The Direct3D 12 root signature maps onto one Vulkan descriptor set:
  u0-u7   root UAV descriptors   -> storage buffers,        bindings 0-7
  u8-u15  one-UAV tables         -> storage texel buffers,  bindings 8-15
  b0      16 root constants      -> a uniform buffer,       binding 16
with the constant block laid out by HLSL's packing rules (--hlsl-offsets),
as Direct3D 12 reads root constants. A module that binds anything else (a
typed buffer at a root-descriptor register, a second constant block, another
set) is refused here: the backend's root signature could not bind it either.

Usage: compile_shaders.py GLSLANG SPIRV_VAL|- SHADER_DIR OUTPUT.cc WORK_DIR
"""

import os
import shlex
import struct
import subprocess
import sys

CONSTANT_BINDING = 16
PRECISIONS = (("float", 0), ("half", 1))
# Image formats of SPIR-V (the Image Format operand of OpTypeImage).
FORMATS = {1: "rgba32f", 2: "rgba16f", 3: "r32f", 9: "r16f"}
EXPECTED_FORMATS = {0: ("r32f", "rgba32f"), 1: ("r16f", "rgba16f")}


def fail(text):
    sys.stderr.write("compile_shaders.py: " + text + "\n")
    sys.exit(1)


def reflect(path):
    """The module's entry point, group size and set-0 bindings:
    {binding: ("storage" | "uniform" | "texel", format or None)}."""
    data = open(path, "rb").read()
    words = struct.unpack("<%dI" % (len(data) // 4), data)
    if words[0] != 0x07230203:
        fail(path + ": not a SPIR-V module")
    decorations, types, variables, offsets = {}, {}, {}, {}
    local_size = None
    entry = None
    instructions = []
    i = 5
    while i < len(words):
        count, opcode = words[i] >> 16, words[i] & 0xFFFF
        operands = words[i + 1:i + count]
        instructions.append((opcode, operands))
        if opcode == 15:  # OpEntryPoint
            raw = b"".join(struct.pack("<I", w) for w in operands[2:])
            entry = raw.split(b"\0", 1)[0].decode()
        elif opcode == 16 and operands[1] == 17:  # OpExecutionMode LocalSize
            local_size = tuple(operands[2:5])
        elif opcode == 71:  # OpDecorate
            decorations.setdefault(operands[0], {})[operands[1]] = operands[2:]
        elif opcode == 25:  # OpTypeImage
            types[operands[0]] = ("image", operands[2], operands[7])
        elif opcode in (21, 22):  # OpTypeInt, OpTypeFloat
            types[operands[0]] = ("scalar", operands[1] // 8)
        elif opcode == 23:  # OpTypeVector
            types[operands[0]] = ("vector", operands[1], operands[2])
        elif opcode == 30:  # OpTypeStruct
            types[operands[0]] = ("struct", operands[1:])
        elif opcode == 72 and operands[2] == 35:  # OpMemberDecorate Offset
            offsets[(operands[0], operands[1])] = operands[3]
        elif opcode == 32:  # OpTypePointer
            types[operands[0]] = ("pointer", operands[1], operands[2])
        elif opcode == 59:  # OpVariable
            variables[operands[1]] = (operands[0], operands[2])
        i += count
    if entry is None or local_size is None:
        fail(path + ": no entry point or group size")
    bindings = {}
    for var, (pointer, storage) in variables.items():
        deco = decorations.get(var, {})
        if 33 not in deco:  # no Binding: not a resource
            continue
        binding, dset = deco[33][0], deco.get(34, [0])[0]
        if dset != 0:
            fail("%s: binding %d in set %d" % (path, binding, dset))
        pointee = types[pointer][2]
        if types[pointee][0] == "image":
            dim, fmt = types[pointee][1], types[pointee][2]
            if dim != 5:
                fail("%s: binding %d is an image that is not a buffer" % (path, binding))
            kind = ("texel", FORMATS.get(fmt, "format %d" % fmt))
        elif storage == 12:  # StorageBuffer
            kind = ("storage", None)
        elif storage == 2:  # Uniform: a Block is a uniform buffer, a BufferBlock storage
            block = decorations.get(pointee, {})
            kind = ("storage", None) if 3 in block else ("uniform", None)
            if kind[0] == "uniform":
                # The root signature holds 16 constants: the block must fit.
                end = 0
                for member, member_type in enumerate(types[pointee][1]):
                    size = types[member_type]
                    size = size[1] if size[0] == "scalar" else types[size[1]][1] * size[2]
                    end = max(end, offsets.get((pointee, member), 0) + size)
                if end > 64:
                    fail("%s: the constant block ends at byte %d, past the 16 root constants"
                         % (path, end))
        else:
            fail("%s: binding %d has storage class %d" % (path, binding, storage))
        if binding in bindings and bindings[binding] != kind:
            fail("%s: binding %d declared as %s and %s" % (path, binding, bindings[binding], kind))
        bindings[binding] = kind
    return entry, local_size, bindings, uses(instructions, variables, decorations)


def uses(instructions, variables, decorations):
    """{binding: (read, written)}: what the module's code does with each
    resource, followed through loads of image handles, access chains, copies
    and calls (a pointer passed to a function counts as read and written)."""
    origin = {var: decorations[var][33][0] for var in variables
              if 33 in decorations.get(var, {})}
    found = {b: [False, False] for b in origin.values()}
    for opcode, ops in instructions:
        if opcode == 61 and ops[2] in origin:  # OpLoad
            if ops[2] in variables:  # an image handle, not a read of memory
                origin[ops[1]] = origin[ops[2]]
            else:
                found[origin[ops[2]]][0] = True
        elif opcode in (65, 66, 67, 83) and ops[2] in origin:  # access chains, OpCopyObject
            origin[ops[1]] = origin[ops[2]]
        elif opcode == 62 and ops[0] in origin:  # OpStore
            found[origin[ops[0]]][1] = True
        elif opcode in (95, 98) and ops[2] in origin:  # OpImageFetch, OpImageRead
            found[origin[ops[2]]][0] = True
        elif opcode == 99 and ops[0] in origin:  # OpImageWrite
            found[origin[ops[0]]][1] = True
        elif opcode == 57:  # OpFunctionCall
            for arg in ops[3:]:
                if arg in origin:
                    found[origin[arg]] = [True, True]
        elif 227 <= opcode <= 242 and ops[2] in origin:  # atomics
            found[origin[ops[2]]] = [True, True]
    return found


def check_bindings(what, bindings, half):
    for binding, (kind, fmt) in sorted(bindings.items()):
        if binding < 8:
            if kind != "storage":
                fail("%s: u%d is a root UAV descriptor, so a structured or raw buffer, not %s"
                     % (what, binding, kind))
        elif binding < 16:
            if kind != "texel":
                fail("%s: u%d sits in a descriptor table of typed views, not %s"
                     % (what, binding, kind))
            if fmt not in EXPECTED_FORMATS[half]:
                fail("%s: u%d has format %s in the %s variant"
                     % (what, binding, fmt, "half" if half else "float"))
        elif binding == CONSTANT_BINDING:
            if kind != "uniform":
                fail("%s: b0 is not a constant block" % what)
        else:
            fail("%s: binding %d is outside the root signature" % (what, binding))


def main():
    if len(sys.argv) != 6:
        fail("usage: compile_shaders.py GLSLANG SPIRV_VAL|- SHADER_DIR OUTPUT.cc WORK_DIR")
    glslang, spirv_val, shader_dir, output, work = sys.argv[1:]
    os.makedirs(work, exist_ok=True)
    modules = []
    with open(os.path.join(shader_dir, "shader_list.txt")) as listing:
        lines = [l.strip() for l in listing if l.strip() and not l.startswith("#")]
    for index, line in enumerate(lines):
        fields = shlex.split(line)
        entry, source, defines = fields[0], fields[1], fields[2:]
        for precision, half in PRECISIONS:
            spv = os.path.join(work, "%02d_%s_%s.spv" % (index, entry, precision))
            command = [glslang, "-D", "-V", "-S", "comp", "-e", entry,
                       "--target-env", "vulkan1.1", "--hlsl-offsets", "--hlsl-iomap",
                       "--shift-uav-binding", "comp", "0",
                       "--shift-cbuffer-binding", "comp", str(CONSTANT_BINDING),
                       "--resource-set-binding", "comp", "0",
                       "-DVK_TYPED_HALF=%d" % half] + defines + [
                       "-o", spv, os.path.join(shader_dir, source)]
            done = subprocess.run(command, capture_output=True, text=True)
            what = "%s (%s %s, %s)" % (entry, source, " ".join(defines), precision)
            if done.returncode != 0:
                fail("%s: glslangValidator failed:\n%s%s" % (what, done.stdout, done.stderr))
            if spirv_val != "-":
                done = subprocess.run([spirv_val, "--target-env", "vulkan1.1", spv],
                                      capture_output=True, text=True)
                if done.returncode != 0:
                    fail("%s: spirv-val refused the module:\n%s%s"
                         % (what, done.stdout, done.stderr))
            found, size, bindings, use = reflect(spv)
            if found != entry:
                fail("%s: the module's entry point is %s" % (what, found))
            check_bindings(what, bindings, half)
            data = open(spv, "rb").read()
            use_text = ""
            for b in range(CONSTANT_BINDING):
                read, written = use.get(b, (False, False))
                use_text += "b" if read and written else "r" if read else "w" if written else "."
            modules.append((index, entry, size[0] * size[1] * size[2], half, bindings, use_text,
                            struct.unpack("<%dI" % (len(data) // 4), data)))

    out = ["// Generated by compile_shaders.py from src/neural/dx/shaders: do not edit.",
           '#include "vulkan/spirv_modules.h"', "", "namespace vantal::dx_vulkan {", "namespace {"]
    for n, (_, _, _, _, _, _, code) in enumerate(modules):
        out.append("const uint32_t kCode%d[] = {" % n)
        for start in range(0, len(code), 8):
            out.append("    " + ", ".join("0x%08x" % w for w in code[start:start + 8]) + ",")
        out.append("};")
    out += ["}  // namespace", "", "const std::vector<SpirvModule>& SpirvModules() {",
            "  static const std::vector<SpirvModule> modules = {"]
    for n, (index, entry, threads, half, bindings, use_text, code) in enumerate(modules):
        kinds = ""
        for b in range(CONSTANT_BINDING + 1):
            kind, fmt = bindings.get(b, (None, None))
            kinds += {None: ".", "storage": "S", "uniform": "C",
                      "texel": "4" if fmt and fmt.startswith("rgba") else "1"}[kind]
        out.append('      {%d, "%s", %d, %s, "%s", "%s", {kCode%d, %d}},' % (
            index, entry, threads, "true" if half else "false", kinds, use_text, n, len(code)))
    out += ["  };", "  return modules;", "}", "", "}  // namespace vantal::dx_vulkan", ""]
    tmp = output + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(out))
    os.replace(tmp, output)


if __name__ == "__main__":
    main()
