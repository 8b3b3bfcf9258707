// The page-side functions that fill a field and choose a list option; each
// runs with the element as `this` and answers a short status word.
#pragma once

namespace pontis::browser {

extern const char* const kFillFunction;
extern const char* const kSelectFunction;
extern const char* const kClickFunction;

}  // namespace pontis::browser
