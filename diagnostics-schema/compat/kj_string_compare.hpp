#pragma once
// Debian's Cap'n Proto 0.9 leaves out kj's (const char*, StringPtr) comparisons when the
// compiler rewrites comparisons itself, and clang 16 then finds no way to compare the two in
// capnp/blob.h. Declaring them again lets the headers compile there; GCC never needs this.

#include <kj/string.h>

#if __cpp_impl_three_way_comparison
namespace kj {
inline bool operator==(const char* a, const StringPtr& b) { return b == StringPtr(a); }
}  // namespace kj
#endif
