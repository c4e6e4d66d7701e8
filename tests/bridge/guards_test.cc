// The guards of JNI resources and key handles.
#include "bridge/guards.h"

#include <gtest/gtest.h>

#include "bridge_fixture.h"

namespace kvt::testing {
namespace {

using Guards = BridgeTest;

TEST_F(Guards, UtfCharsMovesItsTextAndReleasesItOnce) {
  jstring face = java_string("\xED\xA0\xBD\xED\xB8\x80 and text");
  call_void([&](JNIEnv *env) {
    kvt::bridge::utf_chars first(env, face);
    ASSERT_TRUE(first);
    EXPECT_STREQ(first.get(), "\xF0\x9F\x98\x80 and text") << "the client's UTF-8";
    kvt::bridge::utf_chars second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_STREQ(second.get(), "\xF0\x9F\x98\x80 and text");
    kvt::bridge::utf_chars third(env, nullptr);
    third = std::move(second);
    EXPECT_STREQ(third.get(), "\xF0\x9F\x98\x80 and text");
  });
  EXPECT_EQ(counts().utf_chars_released, 1);
  real_env()->DeleteLocalRef(face);
}

TEST_F(Guards, KeyHandleRefusesAnOutSlotThatHoldsAHandle) {
  prkvt_ctx ctx = store.ctx();
  kvt::bridge::key_handle key(ctx);
  ASSERT_EQ(prkvt_open_key(ctx, key.out(), "SYSTEM"), 0u);
  prkvt_key held = key.get();
  EXPECT_EQ(key.out(), nullptr);
  EXPECT_EQ(prkvt_open_key(ctx, key.out(), "SYSTEM"), prkvt_rc{PRKVT_E_ARGUMENT});
  EXPECT_EQ(key.get(), held) << "the handle held is kept";
  EXPECT_EQ(key.close(), 0u);
  EXPECT_NE(key.out(), nullptr) << "a closed slot takes a new handle";
}

}  // namespace
}  // namespace kvt::testing
