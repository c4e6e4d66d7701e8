// getKeyValue and getKeyValues.
#include "bridge_fixture.h"
#include "kestro_tav_mgmt_nativesystem_KVTNative.h"

namespace kvt::testing {
namespace {

class ReadValues : public BridgeTest {
 protected:
  std::string value(const char *name) {
    jstring s = call([&](JNIEnv *env) {
      jstring n = name ? env->NewStringUTF(name) : nullptr;
      jstring r = Java_kestro_tav_mgmt_nativesystem_KVTNative_getKeyValue(env, nullptr, n, caller);
      if (n) env->DeleteLocalRef(n);
      return r;
    });
    std::string out = to_utf8(s);
    if (s) real_env()->DeleteLocalRef(s);
    return out;
  }
  // The elements, "<null>" for null ones; {"<no array>"} for a null result.
  strings values(const char *name) {
    jobjectArray a = call([&](JNIEnv *env) {
      jstring n = env->NewStringUTF(name);
      jobjectArray r =
          Java_kestro_tav_mgmt_nativesystem_KVTNative_getKeyValues(env, nullptr, n, caller);
      env->DeleteLocalRef(n);
      return r;
    });
    if (!a) return {"<no array>"};
    JNIEnv *env = real_env();
    strings out;
    for (jsize i = 0; i < env->GetArrayLength(a); ++i) {
      auto s = static_cast<jstring>(env->GetObjectArrayElement(a, i));
      out.push_back(to_utf8(s));
      if (s) env->DeleteLocalRef(s);
    }
    env->DeleteLocalRef(a);
    return out;
  }
  static strings padded(strings head) {
    head.resize(128, "<null>");
    return head;
  }
};

TEST_F(ReadValues, ListsAndTextsFromTheStoredBytes) {
  std::string many;
  for (int i = 0; i < 130; ++i) many += std::string(1, static_cast<char>('a' + i % 26)) + '\0';
  many += '\0';
  strings first127;
  for (int i = 0; i < 127; ++i) first127.push_back(std::string(1, static_cast<char>('a' + i % 26)));
  const std::string full(1024, 'f');
  struct {
    const char *name;
    std::string bytes;
    std::string text;
    strings list;
  } cases[] = {
      {"SYSTEM.pair", std::string("a\0b\0\0", 5), "a", padded({"a", "b"})},
      {"SYSTEM.open_end", std::string("a\0b\0", 4), "a", padded({"a", "b"})},
      {"SYSTEM.lead_nul", std::string("\0x\0", 3), "", padded({})},
      {"SYSTEM.one_byte", std::string("\0", 1), "<null>", padded({})},
      {"SYSTEM.many", many, "a",
       [&] {
         strings s = first127;
         s.push_back("<null>");
         return s;
       }()},
      {"SYSTEM.full", full, full, padded({full})},
      {"SYSTEM.cafe", "caf\xC3\xA9", "caf\u00e9", padded({"caf\u00e9"})},
      {"SYSTEM.java_form", "\xED\xA0\xBD\xED\xB8\x80", "\U0001F600", padded({"\U0001F600"})},
  };
  for (const auto &c : cases) put(c.name, 5, c.bytes);
  initialise();
  for (const auto &c : cases) {
    EXPECT_EQ(value(c.name), c.text) << c.name;
    EXPECT_EQ(values(c.name), c.list) << c.name;
  }
  for (const auto &e : events()) EXPECT_EQ(e, "setStatus(true)");
}

TEST_F(ReadValues, MissingAndEmptyValues) {
  put("SYSTEM.empty", 5, "");
  initialise();
  trace_on();
  EXPECT_EQ(value("SYSTEM.absent"), "<null>");
  EXPECT_EQ(values("SYSTEM.absent"), strings{"<no array>"});
  EXPECT_EQ(value("SYSTEM.empty"), "<null>");
  EXPECT_EQ(values("SYSTEM.empty"), strings{"<no array>"});
  EXPECT_EQ(events(), strings(4, "setStatus(true)"));
  EXPECT_EQ(trace(), (strings{"getKeyValue: prkvt_open_key retval = 4\n",
                              "getKeyValues: open_key retval = 4\n",
                              "getKeyValues: key [SYSTEM.absent] does not exist\n",
                              "getKeyValue: prkvt_open_key retval = 0\n",
                              "getKeyValue: prkvt_get_value retval = 0, size = 0\n",
                              "getKeyValues: open_key retval = 0\n",
                              "getKeyValues: prkvt_get_value retval = 0, dtype is 5 size = 0\n",
                              "getKeyValues: key [SYSTEM.empty] has NULL value\n"}));
  EXPECT_EQ(recorded("prkvt_get_value"),
            (strings{"prkvt_get_value(3, 1024)", "prkvt_get_value(3, 8192)"}))
      << "getKeyValues offers all that setKeyValues may write";
}

TEST_F(ReadValues, TheWalkIsTraced) {
  put("SYSTEM.pair", 5, std::string("a\0bc\0\0", 6));
  initialise();
  trace_on();
  values("SYSTEM.pair");
  EXPECT_EQ(trace(),
            (strings{"getKeyValues: open_key retval = 0\n",
                     "getKeyValues: prkvt_get_value retval = 0, dtype is 5 size = 6\n",
                     "getKeyValues: returned dtype is 5\n", "getKeyValues: before i=0 tmp=a\n",
                     "getKeyValues: after i=2 tmp=bc value[0]=[a] value_len=1\n",
                     "getKeyValues: before i=2 tmp=bc\n",
                     "getKeyValues: after i=5 tmp= value[1]=[bc] value_len=2\n",
                     "getKeyValues: count=2\n", "getKeyValues: prkvt_close_key retval = 0\n"}));
}

TEST_F(ReadValues, LongerThanTheBufferIsTheClientsRefusal) {
  put("SYSTEM.big", 3, std::string(1025, 'b'));
  put("SYSTEM.huge", 5, std::string(8193, 'h'));
  initialise();
  EXPECT_EQ(value("SYSTEM.big"), "<null>");
  EXPECT_EQ(values("SYSTEM.big").at(0), std::string(1025, 'b')) << "a list has 8192 bytes";
  EXPECT_EQ(values("SYSTEM.huge"), strings{"<no array>"});
  EXPECT_EQ(events(),
            (strings{"setStatus(false)",
                     "setKVTResultString(PRKV-12: buffer of 1024 bytes is too small for the value "
                     "of key SYSTEM.big: 1025 bytes needed)",
                     "setStatus(true)", "setStatus(false)",
                     "setKVTResultString(PRKV-12: buffer of 8192 bytes is too small for the value "
                     "of key SYSTEM.huge: 8193 bytes needed)"}));
  EXPECT_EQ(recorded("prkvt_close_key").size(), 3u) << "the key is closed after the failure";
}

TEST_F(ReadValues, UnconvertibleStringGivesNullWithoutError) {
  put("SYSTEM.list", 5, std::string("a\0b\0\0", 5));
  initialise();
  trace_on();
  fake().nls_to_unicode = [](uint16_t *, int, const char *, void *, int, int, void *) {
    return -1;
  };
  EXPECT_EQ(values("SYSTEM.list"), strings{"<no array>"});
  EXPECT_EQ(events(), strings{"setStatus(true)"});
  EXPECT_EQ(trace().back(),
            "getKeyValues: failure during java string conversion for value[0]=[a]\n");
  EXPECT_EQ(recorded("prkvt_close_key").size(), 1u);
}

TEST_F(ReadValues, ConversionMeasuresThenConverts) {
  put("SYSTEM.one", 5, std::string("h\xC3\xA9\0\0", 5));
  initialise();
  values("SYSTEM.one");
  EXPECT_EQ(recorded("nls_to_unicode"), (strings{"nls_to_unicode(null, 0, \"h\xC3\xA9\", 3)",
                                                 "nls_to_unicode(buffer, 3, \"h\xC3\xA9\", 3)"}));
}

TEST_F(ReadValues, NoContextAndNullName) {
  trace_on();
  EXPECT_EQ(value("SYSTEM"), "<null>");
  EXPECT_EQ(values("SYSTEM"), strings{"<no array>"});
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(1)", "setStatus(false)",
                               "setKVTErrCode(1)"}));
  EXPECT_EQ(trace(),
            (strings{"getKeyValue: NULL context PASSED", "getKeyValues: NULL context PASSED"}));
  initialise();
  EXPECT_EQ(value(nullptr), "<null>");
  EXPECT_EQ(events(), (strings{"setStatus(false)", "setKVTErrCode(1)"}));
}

}  // namespace
}  // namespace kvt::testing
