// Fuzz target: the open of a database file (head checks, the undo of an interrupted flush,
// the chunk table, the root record) on the input bytes, through a storage unit in memory;
// then every box record the list holds is read and its bytes with it. Nothing may crash,
// hang or allocate more than the input's size and a little.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "orbdb/common_storage/common_loose_list.h"
#include "orbdb/db/db_open.h"
#include "orbdb/test_support/mem_storage.h"
#include "orblib/common/fatal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orbdb;
  auto bytes = std::make_shared<std::vector<uint8_t>>(data, data + size);
  auto opened = open_storage(DBOptions{}, std::make_unique<test_support::MemStorage>(bytes));
  if (!opened) return 0;
  DBStorageSingle& sm = opened->storage;
  BoxParts list_parts = opened->list_parts;
  StorageLooseListBox lbox(sm, list_parts);
  auto list = CLooseList::load(lbox);
  if (!list) return 0;
  const uint64_t slots = list->info().used + list->info().free;
  for (uint64_t id = 0; id < slots && id < 4096; ++id) {
    auto rec = list->get(static_cast<BoxId>(id));
    if (!rec || !*rec) continue;
    auto parts = sm.parts_of((*rec)->first_index);
    if (!parts) continue;
    // The database refuses a record longer than its space before anything sizes a buffer.
    if ((*rec)->len > parts->capacity()) continue;
    ORB_ASSERT(parts->capacity() <= bytes->size(), "a box's space lies past the file");
    std::vector<uint8_t> buf(static_cast<size_t>((*rec)->len));
    (void)sm.read(*parts, 0, buf);
  }
  return 0;
}
