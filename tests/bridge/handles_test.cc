// A root key handle whose key was deleted never acts on a key made later.
#include <functional>

#include "kestro_tav_mgmt_nativesystem_KVTNative.h"
#include "natives_fixture.h"

namespace kvt::testing {
namespace {

class StableHandles : public NativesTest {
 protected:
  // A native taking one key name, called with a Java string of name.
  template <class Native>
  void with_name(const char *name, Native native) {
    jstring s = utf8_string(nullptr, name);
    call_void([&](JNIEnv *env) { native(env, s); });
    real_env()->DeleteLocalRef(s);
  }
};

TEST_F(StableHandles, TheRootKeyOfADeletedKeyCreatesNothing) {
  struct {
    const char *label;
    std::function<void()> after_delete;
  } cases[] = {
      {"a copy makes keys after the delete", [&] { copy_recurse("SYSTEM.src", "SYSTEM.dst", 3); }},
      {"the same name is made again", [&] { put("SYSTEM.r", 3, std::string("again\0", 6)); }},
  };
  for (const auto &c : cases) {
    open_root();
    set_key_value("SYSTEM.src.c", "c", 3, "SYSTEM");
    create_key("SYSTEM.dst", 3, "SYSTEM");
    create_key("SYSTEM.r", 3, "SYSTEM");
    with_name("SYSTEM.r", [&](JNIEnv *env, jstring name) {
      Java_kestro_tav_mgmt_nativesystem_KVTNative_openKey(env, nullptr, name, caller);
    });
    with_name("SYSTEM.r", [&](JNIEnv *env, jstring name) {
      Java_kestro_tav_mgmt_nativesystem_KVTNative_deleteKey(env, nullptr, name, JNI_TRUE, caller);
    });
    c.after_delete();
    clear_events();
    create_key("x", 3, "SYSTEM");
    EXPECT_EQ(events(),
              (std::vector<std::string>{"setStatus(false)",
                                        "setKVTResultString(PRKV-4: key SYSTEM.r does not exist)"}))
        << c.label;
    EXPECT_EQ(stored("SYSTEM.dst.c.x"), "<missing>") << c.label;
    EXPECT_EQ(stored("SYSTEM.r.x"), "<missing>") << c.label;
    for (const char *name : {"SYSTEM.src", "SYSTEM.dst", "SYSTEM.r"}) {
      prkvt_key k;
      if (prkvt_open_key(store.ctx(), &k, name) == 0) prkvt_delete_key(store.ctx(), k, 1);
    }
  }
}

// Deleting the top-level key, with or without its sub-keys, is refused and
// leaves the registry usable: its sub-keys stay, new keys can be made.
TEST_F(StableHandles, TheTopLevelKeyIsNeverDeleted) {
  open_root();
  set_key_value("SYSTEM.keep", "kept", 3, "SYSTEM");
  for (jboolean recurse : {JNI_TRUE, JNI_FALSE}) {
    clear_events();
    with_name("SYSTEM", [&](JNIEnv *env, jstring name) {
      Java_kestro_tav_mgmt_nativesystem_KVTNative_deleteKey(env, nullptr, name, recurse, caller);
    });
    EXPECT_EQ(events(),
              (std::vector<std::string>{
                  "setStatus(false)",
                  "setKVTResultString(PRKV-24: key SYSTEM is a top-level key and cannot be "
                  "deleted)"}))
        << static_cast<int>(recurse);
    EXPECT_EQ(stored("SYSTEM.keep"), std::string("kept\0", 5)) << static_cast<int>(recurse);
  }
  clear_events();
  create_key("SYSTEM.after", 3, "SYSTEM");
  EXPECT_EQ(events(), (std::vector<std::string>{"setStatus(true)"}));
}

}  // namespace
}  // namespace kvt::testing
