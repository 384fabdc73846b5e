// RowList: rows of one fixed byte size packed into one byte buffer; row r is bytes
// r * row_size to (r + 1) * row_size. Multi-row reads of fixed-size records return one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "orblib/common/fatal.h"

namespace orblib {

class RowList {
 public:
  // An empty list of rows of `row_size` bytes with room for `capacity` rows.
  explicit RowList(size_t row_size, size_t capacity = 0);

  size_t row_size() const { return row_size_; }
  // Number of whole rows held.
  size_t len() const { return row_size_ == 0 ? 0 : bytes_.size() / row_size_; }
  bool is_empty() const { return bytes_.empty(); }

  // Grows or shrinks to n rows; new rows are zero bytes.
  void resize(size_t n);
  // Appends one row; its length must be the row size.
  void push(std::span<const uint8_t> row);

  // Row r; a row that would extend past the buffer ends the process.
  std::span<const uint8_t> row(size_t r) const;
  std::span<uint8_t> row_mut(size_t r);

  std::span<const uint8_t> as_bytes() const { return bytes_; }
  std::span<uint8_t> as_bytes_mut() { return bytes_; }

  // The rows first..last (last exclusive), each from byte `col` of the row on.
  class Rows {
   public:
    class Iter {
     public:
      using value_type = std::span<const uint8_t>;
      using difference_type = std::ptrdiff_t;
      Iter() = default;
      Iter(const RowList* list, size_t r, size_t col) : list_(list), r_(r), col_(col) {}
      value_type operator*() const { return list_->row(r_).subspan(col_); }
      Iter& operator++() {
        ++r_;
        return *this;
      }
      Iter operator++(int) {
        Iter t = *this;
        ++r_;
        return t;
      }
      friend bool operator==(const Iter& a, const Iter& b) { return a.r_ == b.r_; }

     private:
      const RowList* list_ = nullptr;
      size_t r_ = 0;
      size_t col_ = 0;
    };
    Rows(const RowList* list, size_t first, size_t last, size_t col)
        : list_(list), first_(first), last_(last < first ? first : last), col_(col) {}
    Iter begin() const { return {list_, first_, col_}; }
    Iter end() const { return {list_, last_, col_}; }
    size_t size() const { return last_ - first_; }

   private:
    const RowList* list_;
    size_t first_, last_, col_;
  };
  // The column offset must lie within the row.
  Rows rows(size_t first, size_t last, size_t col = 0) const;

 private:
  std::vector<uint8_t> bytes_;
  size_t row_size_;
};

}  // namespace orblib
