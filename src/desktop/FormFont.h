#pragma once

// The one font of every window: "IPAPGothic" (package fonts-ipafont-gothic), a proportional
// gothic face standing for the original "ＭＳ Ｐゴシック", at 12 pixels. Programs apply it once
// as the application's font right after creating their QApplication; forms set no font of
// their own, so every control inherits it.

#include <QFont>

namespace rv {

inline constexpr const char* kFormFontFamily = "IPAPGothic";
inline constexpr int kFormFontPixelSize = 12;

QFont FormFont();
// Main thread, with the QApplication alive.
void ApplyFormFont();

}  // namespace rv
