// Status texts and the "Dx error" message.

#include "neural/dx/dx_error.h"

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "neural/dx/hresult_text.h"

namespace vantal::dx_backend {
namespace {

// Covers statuses with a text of their own and statuses without one. The last two cases fall back
// to the number, printed as eight upper-case hexadecimal digits, whether or not the failure bit is
// set.
TEST(DxErrorTest, StatusTexts) {
  struct Case {
    HRESULT status;
    const char* text;
  };
  const Case cases[] = {
      {DXGI_ERROR_NOT_FOUND,
       "The object was not found. If calling IDXGIFactory::EnumAdaptes, there is no adapter with "
       "the specified ordinal."},
      {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
      {E_NOTIMPL, "Not implemented"},
      {static_cast<HRESULT>(0x80040201), "IDispatch error #1"},
      {static_cast<HRESULT>(0x12345678), "Unknown error 0x12345678"},
      {static_cast<HRESULT>(0x887A0099), "Unknown error 0x887A0099"},
  };
  for (const Case& c : cases) EXPECT_EQ(HresultText(c.status), c.text);
}

// The path is cut after its src directory, be it absolute or relative, and loses its extension.
// The message ends in a space, which the comparisons include.
TEST(DxErrorTest, MessageNamesTheSourceBelowSrcWithoutExtension) {
  EXPECT_EQ(DxErrorMessage("Not implemented", "/x/y/src/neural/dx/network_dx.cc", 42),
            "Dx error: Not implemented (neural/dx/network_dx:42) ");
  // CheckDx throws on a failed status, and ErrorOf hands back the text of what was thrown.
  EXPECT_EQ(ErrorOf([] { CheckDx(E_FAIL, "src/neural/dx/shader_wrapper.cc", 7); }),
            "Dx error: Unspecified error (neural/dx/shader_wrapper:7) ");
  EXPECT_EQ(ErrorOf([] { CheckDx(S_OK, "a.cc", 1); }), kNoException);
  // Formatted into 512 bytes, as the platform's message buffer.
  EXPECT_EQ(DxErrorMessage(std::string(1000, 'x'), "f.cc", 1).size(), 511u);
}

}  // namespace
}  // namespace vantal::dx_backend
