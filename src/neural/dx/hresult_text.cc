/*
 * Finds the text for a status code in three steps: a linear search of a fixed table, a range test
 * for interface-defined codes, and last the bare number in hexadecimal. Some text therefore comes
 * back for any code, success codes included.
 */
#include "neural/dx/hresult_text.h"

#include <cstdint>
#include <cstdio>

namespace vantal::dx_backend {
namespace {

// One table row: the status as unsigned bits, which is how the failing codes are written, and a
// string literal that lives as long as the program.
struct KnownCode {
  uint32_t code;
  const char* text;
};

// The codes Direct3D 12 and DXGI return, with the system's messages.
constexpr KnownCode kKnownCodes[] = {
    {0x00000000, "The operation completed successfully."},
    {0x00000001, "Incorrect function."},
    {0x80004001, "Not implemented"},
    {0x80004002, "No such interface supported"},
    {0x80004003, "Invalid pointer"},
    {0x80004004, "Operation aborted"},
    {0x80004005, "Unspecified error"},
    {0x8000FFFF, "Catastrophic failure"},
    {0x80070005, "Access is denied."},
    {0x80070006, "The handle is invalid."},
    {0x8007000E, "Not enough memory resources are available to complete this operation."},
    {0x80070057, "The parameter is incorrect."},
    {0x8007007E, "The specified module could not be found."},
    {0x887A0001,
     "The application made a call that is invalid. Either the parameters of the call or the state "
     "of some object was incorrect."},
    {0x887A0002,
     "The object was not found. If calling IDXGIFactory::EnumAdaptes, there is no adapter with "
     "the specified ordinal."},
    {0x887A0003, "The caller did not supply a sufficiently large buffer."},
    {0x887A0004,
     "The specified device interface or feature level is not supported on this system."},
    {0x887A0005,
     "The GPU device instance has been suspended. Use GetDeviceRemovedReason to determine the "
     "appropriate action."},
    {0x887A0006,
     "The GPU will not respond to more commands, most likely because of an invalid command passed "
     "by the calling application."},
    {0x887A0007,
     "The GPU will not respond to more commands, most likely because some other application "
     "submitted invalid commands."},
    {0x887A0020,
     "An internal issue prevented the driver from carrying out the specified operation."},
    {0x887A002B, "The requested functionality is not supported by the device or the driver."},
    {0x887E0001, "The specified adapter was not found."},
    {0x887E0002, "The driver version does not match the runtime version."},
};

}  // namespace

std::string HresultText(HRESULT code) {
  // HRESULT is signed and failures are negative, so the comparisons use the unsigned bits;
  // otherwise the range test below would not work on values such as 0x80040200.
  const auto bits = static_cast<uint32_t>(code);
  for (const KnownCode& known : kKnownCodes) {
    if (known.code == bits) return known.text;
  }
  char text[64];
  // The number is the offset from the start of the range: 0x80040201 gives "IDispatch error #1",
  // and the last code, 0x8004FFFF, gives #65023.
  if (bits >= 0x80040200 && bits <= 0x8004FFFF) {
    std::snprintf(text, sizeof(text), "IDispatch error #%d", static_cast<int>(bits - 0x80040200));
  } else {
    // The 0 flag has no width beside it and so pads nothing: code 2 reads "0x2". The cast matches
    // the l in the format, whatever the size of long.
    std::snprintf(text, sizeof(text), "Unknown error 0x%0lX", static_cast<unsigned long>(bits));
  }
  return text;
}

}  // namespace vantal::dx_backend
