// Exact type names for messages. Error texts name types as the system spells them
// (`u64`, `orbdb::db_structure::db_box::BoxInfoPiece`, generic arguments included), so a
// name is a constant written next to the type, never derived from typeid.
//
//   template <> struct orblib::TypeName<BoxInfoPiece> {
//     static constexpr std::string_view name() { return
//     "orbdb::db_structure::db_box::BoxInfoPiece"; }
//   };
//   // a generic type builds its name once:
//   template <class T> struct orblib::TypeName<Wrap<T>> {
//     static std::string_view name() {
//       static const std::string n = fmt::format("m::Wrap<{}>", orblib::type_name<T>());
//       return n;
//     }
//   };
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orblib {

template <class T>
struct TypeName;  // specialise for every type named in a message

template <class T>
std::string_view type_name() {
  return TypeName<T>::name();
}

#define ORB_PRIMITIVE_TYPE_NAME(T, text)                      \
  template <>                                                 \
  struct TypeName<T> {                                        \
    static constexpr std::string_view name() { return text; } \
  }

ORB_PRIMITIVE_TYPE_NAME(bool, "bool");
ORB_PRIMITIVE_TYPE_NAME(uint8_t, "u8");
ORB_PRIMITIVE_TYPE_NAME(uint16_t, "u16");
ORB_PRIMITIVE_TYPE_NAME(uint32_t, "u32");
ORB_PRIMITIVE_TYPE_NAME(uint64_t, "u64");
ORB_PRIMITIVE_TYPE_NAME(int8_t, "i8");
ORB_PRIMITIVE_TYPE_NAME(int16_t, "i16");
ORB_PRIMITIVE_TYPE_NAME(int32_t, "i32");
ORB_PRIMITIVE_TYPE_NAME(int64_t, "i64");
ORB_PRIMITIVE_TYPE_NAME(float, "f32");
ORB_PRIMITIVE_TYPE_NAME(double, "f64");
ORB_PRIMITIVE_TYPE_NAME(std::string, "alloc::string::String");
ORB_PRIMITIVE_TYPE_NAME(std::vector<uint8_t>, "alloc::vec::Vec<u8>");

// The pointer-sized unsigned type; size_t is a distinct type from uint64_t only on some
// platforms, so it is named through this constant rather than a specialisation.
inline constexpr std::string_view kUsizeName = "usize";

}  // namespace orblib
