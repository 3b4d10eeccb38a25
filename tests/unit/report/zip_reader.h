#pragma once
// Reads back a zip archive as a zip tool does: from its central directory, each
// entry checked against its local header and its CRC, deflated data inflated.

#include <zlib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace velmo::testing {

struct ZipRead {
  std::string data;
  std::uint16_t flags = 0, method = 0, time = 0, date = 0;
};

inline std::uint32_t le(const std::string& z, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(z.at(at + i));
  return v;
}

inline std::optional<std::string> inflateRaw(const std::string& packed, std::size_t size) {
  std::string out(size, '\0');
  z_stream s{};
  if (inflateInit2(&s, -MAX_WBITS) != Z_OK) return std::nullopt;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  s.avail_in = uInt(packed.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = uInt(out.size());
  int rc = inflate(&s, Z_FINISH);
  inflateEnd(&s);
  if (rc != Z_STREAM_END || s.total_out != size) return std::nullopt;
  return out;
}

// name -> entry, or nothing when the archive is not a well-formed zip.
inline std::optional<std::map<std::string, ZipRead>> readZip(const std::string& z) {
  if (z.size() < 22 || le(z, z.size() - 22, 4) != 0x06054b50) return std::nullopt;
  const std::size_t end = z.size() - 22;
  const std::uint32_t count = le(z, end + 10, 2), dirSize = le(z, end + 12, 4),
                      dirAt = le(z, end + 16, 4);
  if (dirAt + std::uint64_t(dirSize) != end) return std::nullopt;
  std::map<std::string, ZipRead> out;
  std::size_t at = dirAt;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (le(z, at, 4) != 0x02014b50) return std::nullopt;
    ZipRead e;
    e.flags = std::uint16_t(le(z, at + 8, 2));
    e.method = std::uint16_t(le(z, at + 10, 2));
    e.time = std::uint16_t(le(z, at + 12, 2));
    e.date = std::uint16_t(le(z, at + 14, 2));
    const std::uint32_t crc = le(z, at + 16, 4), packed = le(z, at + 20, 4),
                        size = le(z, at + 24, 4), nameLen = le(z, at + 28, 2),
                        extra = le(z, at + 30, 2), comment = le(z, at + 32, 2),
                        local = le(z, at + 42, 4);
    const std::string name = z.substr(at + 46, nameLen);
    at += 46 + nameLen + extra + comment;
    // The local header says the same.
    if (le(z, local, 4) != 0x04034b50 || le(z, local + 6, 2) != e.flags ||
        le(z, local + 8, 2) != e.method || le(z, local + 14, 4) != crc ||
        le(z, local + 18, 4) != packed || le(z, local + 22, 4) != size ||
        z.substr(local + 30, le(z, local + 26, 2)) != name) {
      return std::nullopt;
    }
    const std::string body = z.substr(local + 30 + nameLen + le(z, local + 28, 2), packed);
    std::optional<std::string> data;
    if (e.method == 0 && packed == size) data = body;
    if (e.method == 8) data = inflateRaw(body, size);
    if (!data) return std::nullopt;
    if (std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(data->data()), uInt(data->size()))) !=
        crc) {
      return std::nullopt;
    }
    e.data = std::move(*data);
    out[name] = std::move(e);
  }
  return out;
}

}  // namespace velmo::testing
