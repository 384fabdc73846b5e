// The ui context's GLSL sources, embedded into the library at build time.
#pragma once
#include <cstddef>

namespace orbgui::shaders {
extern const unsigned char kUiShader[];
extern const size_t kUiShaderSize;
extern const unsigned char kBlurShader[];
extern const size_t kBlurShaderSize;
extern const unsigned char kFrameCopyShader[];
extern const size_t kFrameCopyShaderSize;
extern const unsigned char kGradientShader[];
extern const size_t kGradientShaderSize;
}  // namespace orbgui::shaders
