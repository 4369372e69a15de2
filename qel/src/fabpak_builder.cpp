/*
 * Serialises a fabpak container into bytes. The layout is magic, version, total size, UUID, the
 * kernel and property counts, each kernel's name and implementation, each property's key and
 * 64-bit value, and finally a zlib CRC-32 of everything before it. Kernels are kept in the order
 * added, even when repeated, while a property key set twice keeps its last value.
 */
#include "qel/fabpak_builder.hpp"

#include <zlib.h>

#include <cstring>

#include "fabpak_format.hpp"
#include "kernel_functions.hpp"
#include "le_bytes.hpp"

namespace qel {

namespace {
// Writes a 16-bit little-endian length and then the characters, with no terminator.
void append_name(std::vector<char>& out, const std::string& s) {
  if (s.empty() || s.size() > detail::fabpak_max_name)
    throw error("fabpak_builder: name \"" + s + "\" must have 1 to 255 characters");
  detail::append_le<std::uint16_t>(out, static_cast<std::uint16_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
}  // namespace

fabpak_builder& fabpak_builder::add_kernel(const std::string& name,
                                           const std::string& implementation) {
  kernels_.emplace_back(name, implementation);
  return *this;
}

const std::vector<std::string>& pl_converter_names() {
  return detail::pl_converter_name_list();
}

fabpak_builder& fabpak_builder::add_pl_converters() {
  for (const auto& name : pl_converter_names()) add_kernel(name, "pl");
  return *this;
}

fabpak_builder& fabpak_builder::set_property(const std::string& key, std::uint64_t value) {
  properties_[key] = value;
  return *this;
}

std::vector<char> fabpak_builder::build() const {
  // The 8 magic bytes and the 4-byte version put the total-size field at offset 12, where it is
  // patched later.
  std::vector<char> out(detail::fabpak_magic, detail::fabpak_magic + 8);
  detail::append_le<std::uint32_t>(out, detail::fabpak_version);
  detail::append_le<std::uint32_t>(out, 0);  // total size, filled below
  out.insert(out.end(), uuid_.bytes().begin(), uuid_.bytes().end());
  detail::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(kernels_.size()));
  detail::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(properties_.size()));
  for (const auto& [name, impl] : kernels_) {
    append_name(out, name);
    append_name(out, impl);
  }
  for (const auto& [key, value] : properties_) {
    append_name(out, key);
    detail::append_le<std::uint64_t>(out, value);
  }
  // The total includes the 4-byte CRC appended below, hence the + 4.
  detail::store_le<std::uint32_t>(out.data() + 12, static_cast<std::uint32_t>(out.size() + 4));
  // The CRC is taken after the size is filled in, so it covers the final header.
  const auto crc =
      crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size()));
  detail::append_le<std::uint32_t>(out, static_cast<std::uint32_t>(crc));
  return out;
}

}  // namespace qel
