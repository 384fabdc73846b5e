/*
 * Copies, opens and identifies an image source by dispatching on which of four alternatives its
 * variant holds. The factory alternative is the special case throughout: it is cloned on copy, may
 * be empty, and has no identity of its own. Opening reports failures through the result, while the
 * in-memory view lets a caller skip the reader when the bytes are already at hand.
 */
#include "orblib/utils/image/image_source.h"

#include "orblib/io/file_reader.h"
#include "orblib/io/mem_reader.h"
#include "orblib/utils/map_utils/fnv1a.h"

namespace orblib::image_utils {

namespace {

// Joins several lambdas into one callable, so that std::visit picks the branch by overload
// resolution.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

}  // namespace

// A unique_ptr cannot be copied, so the factory is cloned and an empty one stays empty. The
// generic lambda takes the other three alternatives, as the exact overload wins for the factory.
ImageSource::ImageSource(const ImageSource& other)
    : kind_(std::visit(Overload{[](const std::unique_ptr<ReaderFactory>& f) {
                                  return Kind(f ? f->clone() : nullptr);
                                },
                                [](const auto& v) { return Kind(v); }},
                       other.kind_)) {}

ImageSource& ImageSource::operator=(const ImageSource& other) {
  // The copy is finished before the move assignment, so a clone that throws leaves this source as
  // it was.
  if (this != &other) *this = ImageSource(other);
  return *this;
}

Result<std::unique_ptr<io::Reader>> ImageSource::open_reader() const {
  return std::visit(
      Overload{
          [](const SharedBytes& b) -> Result<std::unique_ptr<io::Reader>> {
            return std::make_unique<SharedBytesReader>(b);
          },
          [](const StaticBytes& s) -> Result<std::unique_ptr<io::Reader>> {
            return std::make_unique<SliceReader>(s.bytes);
          },
          [](const std::unique_ptr<ReaderFactory>& f) -> Result<std::unique_ptr<io::Reader>> {
            if (!f) return make_error("image reader factory is empty");
            return f->open();
          },
          [](const std::filesystem::path& p) -> Result<std::unique_ptr<io::Reader>> {
            auto r = io::FileReader::open(p);
            if (!r) return std::unexpected(Error(r.error()));
            return std::unique_ptr<io::Reader>(std::move(*r));
          },
      },
      kind_);
}

std::optional<std::span<const uint8_t>> ImageSource::in_memory() const {
  if (const auto* b = std::get_if<SharedBytes>(&kind_)) {
    // A null shared buffer gives an empty span; nullopt is kept for sources whose bytes are not in
    // memory.
    return *b ? std::span<const uint8_t>(**b) : std::span<const uint8_t>{};
  }
  if (const auto* s = std::get_if<StaticBytes>(&kind_)) return s->bytes;
  return std::nullopt;
}

// Covers the same four fields as the comparison, so equal identities hash alike.
uint64_t ImageSourceId::hash() const {
  Fnv1a64 h;
  h.write_u64(kind);
  h.write_u64(addr);
  h.write_u64(len);
  h.write_str(path);
  return h.finish();
}

ImageSourceId ImageSource::identity(const void* holder) const {
  ImageSourceId id;
  // The variant's index becomes the kind, so reordering the alternatives would change the numbers
  // listed at the field.
  id.kind = static_cast<uint8_t>(kind_.index());
  std::visit(Overload{[&](const SharedBytes& b) { id.addr = reinterpret_cast<uintptr_t>(b.get()); },
                      [&](const StaticBytes& s) {
                        id.addr = reinterpret_cast<uintptr_t>(s.bytes.data());
                        id.len = s.bytes.size();
                      },
                      [&](const std::unique_ptr<ReaderFactory>&) {
                        // Callers must pass the same holder each time to get the same identity for
                        // a factory.
                        id.addr = reinterpret_cast<uintptr_t>(holder);
                      },
                      [&](const std::filesystem::path& p) { id.path = p.native(); }},
             kind_);
  return id;
}

}  // namespace orblib::image_utils
