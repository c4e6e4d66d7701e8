// String table: a hash map under a reader-writer lock.
#include "platform/strtable.h"

#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>

// Keys are copied into the map, but records are bare pointers that stay the caller's: neither
// removal nor destruction frees them. The lock guards the map, not what a record points to.
struct str_table {
  std::shared_mutex mutex;
  std::unordered_map<std::string, void *> records;
};

extern "C" {

str_table *StrTableCreate(void) { return new (std::nothrow) str_table; }

// Takes no lock, so no other thread may still be using the table.
void StrTableDestroy(str_table *table) { delete table; }

int StrTableSearch(str_table *table, const char *key, void **record) {
  if (!table || !key || !record) return -2;
  std::shared_lock lock(table->mutex);
  auto it = table->records.find(key);
  if (it == table->records.end()) return -1;
  *record = it->second;
  return 0;
}

// Returns 1 when added and 0 when the key exists, whose old record then stays. Running out of
// memory becomes -3, as no exception may reach a C caller.
int StrTableInsert(str_table *table, const char *key, void *record) {
  if (!table || !key) return -2;
  try {
    std::unique_lock lock(table->mutex);
    return table->records.emplace(key, record).second ? 1 : 0;
  } catch (const std::bad_alloc &) {
    return -3;
  }
}

// An absent key gives 0 here, not the -1 of StrTableSearch().
int StrTableRemove(str_table *table, const char *key, void **record) {
  if (!table || !key || !record) return -2;
  std::unique_lock lock(table->mutex);
  auto it = table->records.find(key);
  if (it == table->records.end()) return 0;
  *record = it->second;
  table->records.erase(it);
  return 1;
}
}
