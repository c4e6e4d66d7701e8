/*
 * Exercises the error records of a context: one global record and a table of records keyed by the
 * text of a thread id. A setter looks up the calling thread in the table and writes that thread's
 * record, or the global one when there is none; u_get_error chooses in the same way. Each record
 * holds a registry error and a component error side by side, set independently. The fixture builds
 * the context by hand, so a test decides which record is hit by calling u_insert_error first or
 * not.
 */
#include "util/error_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/format.h"
#include "support/diag_capture.h"
#include "util/allocator.h"

namespace {

using kvt::testing::diag_capture;

// Component errors find their format by component type, not by error number, so entry 3 serves
// type 3. Entry 27 is a bare %s, which lets a test choose the length of the text.
const msg_entry kMessages[] = {
    {3, "component three: %s"},
    {26, "key %s is busy"},
    {27, "%s"},
};

// Gives the calling thread's key in the table, so it has to run on the thread whose record is
// meant.
std::string thread_text() {
  char id[U_THREAD_ID_TEXT] = {};
  thread_id_print(nullptr, nullptr, id, sizeof id);
  return id;
}

// Compares whole lines, including the leading level digit, unlike a search for a part.
bool has_line(const diag_capture &diag, const std::string &text) {
  auto t = diag.texts();
  return std::find(t.begin(), t.end(), text) != t.end();
}

class ErrorRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the context first, so that fields not set below are zero; doing it later would wipe
    // them.
    std::memset(&ctx, 0, sizeof ctx);
    ctx.platform = platform_ctx_init(0);
    ctx.lang = &marker;
    ctx.msglib = &marker;
    ctx.fmt_ctx = &marker;
    msg_ctx_init(&ctx.messages, "PRKV", kMessages, std::size(kMessages));
    // u_allocm zeroes its payload, so the global record starts with error numbers of 0, which the
    // tests that expect it untouched rely on.
    table.global = static_cast<u_error_record *>(u_allocm(ctx.platform, sizeof(u_error_record)));
    table.threads = StrTableCreate();
    ctx.errors = &table;
  }
  void TearDown() override {
    // The record must go while the table still exists. In tests that inserted none, the removal
    // merely fails with a diagnostic line.
    u_delete_error(&ctx, thread_text().c_str());
    StrTableDestroy(table.threads);
    u_freem(ctx.platform, table.global);
  }
  // Searches the table itself instead of calling u_get_error, which would fall back to the global
  // record and hide that the thread has none.
  u_error_record *mine() {
    void *r = nullptr;
    return StrTableSearch(table.threads, thread_text().c_str(), &r) >= 0
               ? static_cast<u_error_record *>(r)
               : nullptr;
  }

  // Only its address is used, to make the context's library pointers non-null.
  char marker = 0;
  u_kvt_ctx ctx;
  u_error_table table;
};

TEST_F(ErrorRecord, ThreadWithRecordGetsRegistryErrorAndPrefix) {
  ASSERT_EQ(u_insert_error(&ctx, thread_text().c_str()), 0);
  // Fills the component half first, to show below that setting a registry error leaves it alone.
  u_set_comp_error(&ctx, nullptr, 3, 7, "x");
  diag_capture diag;
  u_set_kvt_error(&ctx, nullptr, 26, "SYSTEM.a");
  u_error_record *r = mine();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->kvt_errno, 26u);
  EXPECT_STREQ(r->kvt_text, "PRKV-26: key SYSTEM.a is busy");
  EXPECT_EQ(r->comp_type, 3u) << "component fields untouched";
  EXPECT_EQ(r->comp_errno, 7u);
  EXPECT_EQ(table.global->kvt_errno, 0u) << "global record untouched";
  EXPECT_TRUE(has_line(
      diag, "4: u_set_kvt_error: Setting kvt error [26] for thread [" + thread_text() + "]"));
}

TEST_F(ErrorRecord, ThreadWithoutRecordWritesGlobal) {
  diag_capture diag;
  u_set_kvt_error(&ctx, nullptr, 26, "k");
  EXPECT_EQ(table.global->kvt_errno, 26u);
  EXPECT_TRUE(has_line(
      diag, "5: u_set_kvt_error: thread [" + thread_text() + "] not in table. Set global error"));
  u_error_record *r = nullptr;
  u_get_error(&ctx, nullptr, &r);
  EXPECT_EQ(r, table.global);
}

TEST_F(ErrorRecord, LongTextIsCutInsideItsField) {
  // The limit is 1023 characters plus the NUL. The registry text spends 9 of them on its prefix,
  // leaving 1014 of the 3000; the component text has no prefix.
  std::string long_text(3000, 'y');
  u_set_kvt_error(&ctx, nullptr, 27, long_text.c_str());
  EXPECT_EQ(std::strlen(table.global->kvt_text), 1023u);
  EXPECT_EQ(std::string(table.global->kvt_text, 9), "PRKV-27: ");
  u_set_comp_error(&ctx, nullptr, 27, 1, long_text.c_str());
  EXPECT_EQ(std::strlen(table.global->comp_text), 1023u);
}

TEST_F(ErrorRecord, ComponentErrorStoresTypeThenNumber) {
  diag_capture diag;
  u_set_comp_error(&ctx, nullptr, 3, 7, "detail");
  EXPECT_EQ(table.global->comp_type, 3u);
  EXPECT_EQ(table.global->comp_errno, 7u);
  EXPECT_STREQ(table.global->comp_text, "component three: detail");
  EXPECT_TRUE(has_line(diag,
                       "4: u_set_comp_error: Setting comp error [7] for comp type [3] in "
                       "thread [" +
                           thread_text() + "]"));
  // Takes no thread argument and names the main thread in its line.
  u_set_gbl_comp_error(&ctx, 3, 8, "global");
  EXPECT_EQ(table.global->comp_errno, 8u);
  EXPECT_TRUE(has_line(
      diag, "4: u_set_gbl_comp_error: Setting comp error [8] for comp type [3] in main thread"));
}

TEST_F(ErrorRecord, IncompleteContextsWriteNothing) {
  diag_capture diag;
  u_set_gbl_comp_error(nullptr, 3, 7);
  // Passes no argument for the %s of message 26, so the refusal has to come before any formatting.
  // The same holds for the two component calls below.
  u_set_kvt_error(nullptr, nullptr, 26);
  ctx.fmt_ctx = nullptr;
  u_set_kvt_error(&ctx, nullptr, 26, "k");
  u_set_comp_error(&ctx, nullptr, 3, 7);
  u_set_gbl_comp_error(&ctx, 3, 7);
  EXPECT_EQ(table.global->kvt_errno, 0u);
  EXPECT_EQ(table.global->comp_type, 0u);
  std::vector<std::string> expected = {
      "0: u_set_gbl_comp_error: KVT context was NULL", "0: u_set_kvt_error: Parameter was NULL",
      "0: u_set_kvt_error: Parameter was NULL", "0: u_set_comp_error: Parameter was NULL",
      "0: u_set_gbl_comp_error: Parameter was NULL"};
  EXPECT_EQ(diag.texts(), expected);
}

TEST_F(ErrorRecord, MissingMessageLibraryStillFormats) {
  diag_capture diag;
  // Unlike a null fmt_ctx, this costs only a level 1 line; the text is still built from the
  // context's messages.
  ctx.msglib = nullptr;
  u_set_kvt_error(&ctx, nullptr, 26, "k");
  EXPECT_STREQ(table.global->kvt_text, "PRKV-26: key k is busy");
  EXPECT_TRUE(has_line(diag, "1: u_set_kvt_error: MSGLIB/NLS not initialized"));
}

TEST_F(ErrorRecord, ClearCopyAndFill) {
  u_set_kvt_error(&ctx, nullptr, 26, "k");
  u_set_comp_error(&ctx, nullptr, 3, 7, "c");
  u_error_record copy{};
  u_copy_error(&copy, table.global);
  EXPECT_EQ(std::memcmp(&copy, table.global, sizeof copy), 0);
  // A null on either side makes the copy do nothing; the check of copy.kvt_errno below would
  // notice a wiped destination.
  u_copy_error(nullptr, table.global);
  u_copy_error(&copy, nullptr);
  u_clear_error(&ctx, nullptr);
  u_error_record zero{};
  EXPECT_EQ(std::memcmp(table.global, &zero, sizeof zero), 0);
  EXPECT_EQ(copy.kvt_errno, 26u) << "the copy is independent";

  diag_capture diag;
  // Room for 11 characters and the NUL: "key SYSTEM.a.b is busy" is cut after "key SYSTEM.", has
  // no prefix, and is logged as cut.
  char buffer[12];
  u_fill_errorbuf(&ctx, buffer, sizeof buffer, 26, "SYSTEM.a.b");
  EXPECT_STREQ(buffer, "key SYSTEM.");
  EXPECT_TRUE(has_line(diag, "0: u_fill_errorbuf: Error Info : [key SYSTEM.]"));
}

TEST_F(ErrorRecord, InsertAndDeleteRecords) {
  diag_capture diag;
  const std::string id = thread_text();
  ASSERT_EQ(u_insert_error(&ctx, id.c_str()), 0);
  EXPECT_TRUE(has_line(diag, "5: u_insert_error: Hashkey " + id + " insert successful"));
  // The 0 in the failure line is the table's own result; u_insert_error turns it into 1.
  EXPECT_EQ(u_insert_error(&ctx, id.c_str()), 1) << "the table refuses a second record";
  EXPECT_TRUE(has_line(diag, "0: u_insert_error: Hashkey " + id + " insert failed with retval 0"));
  u_delete_error(&ctx, id.c_str());
  EXPECT_TRUE(has_line(diag, "5: u_delete_error: Hashkey " + id + " remove successful"));
  EXPECT_EQ(mine(), nullptr);
  u_delete_error(&ctx, "no-such-thread");
  EXPECT_TRUE(
      has_line(diag, "1: u_delete_error: Hashkey no-such-thread remove failed with retval 0"));
}

TEST_F(ErrorRecord, ThreadsKeepTheirOwnRecords) {
  ASSERT_EQ(u_insert_error(&ctx, thread_text().c_str()), 0);
  std::thread other([&] {
    // Computed inside the lambda, since the id must be that of the new thread.
    std::string id = thread_text();
    ASSERT_EQ(u_insert_error(&ctx, id.c_str()), 0);
    u_set_kvt_error(&ctx, nullptr, 26, "other");
    u_error_record *r = nullptr;
    u_get_error(&ctx, nullptr, &r);
    EXPECT_STREQ(r->kvt_text, "PRKV-26: key other is busy");
    // TearDown removes only the main thread's record, so this thread removes its own.
    u_delete_error(&ctx, id.c_str());
  });
  u_set_kvt_error(&ctx, nullptr, 26, "main");
  // The lambda uses the fixture by reference, so the thread must end before the test does. The two
  // setters may run in either order, as they write different records.
  other.join();
  EXPECT_STREQ(mine()->kvt_text, "PRKV-26: key main is busy");
}

}  // namespace
