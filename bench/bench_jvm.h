// The JVM that a benchmark program starts to call the natives from Java: its
// options, its benchmark class, and failures that end the program.
#ifndef KVT_BENCH_BENCH_JVM_H
#define KVT_BENCH_BENCH_JVM_H

#include <errno.h>
#include <jni.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kvt::bench {

// Ends the program with "<program>: <what>" on standard error.
[[noreturn]] inline void fail(const char *what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what);
  std::exit(1);
}

struct java_vm {
  JavaVM *vm = nullptr;
  JNIEnv *env = nullptr;
  jclass cls = nullptr;  // the benchmark class

  // Starts a JVM with options (each "-D..." as the java command takes it)
  // and finds class_name on its class path.
  java_vm(const char *class_name, const std::vector<std::string> &options) {
    std::vector<JavaVMOption> vm_options;
    for (const std::string &o : options)
      vm_options.push_back({const_cast<char *>(o.c_str()), nullptr});
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = static_cast<jint>(vm_options.size());
    args.options = vm_options.data();
    void *e = nullptr;
    if (JNI_CreateJavaVM(&vm, &e, &args) != JNI_OK) fail("JVM");
    env = static_cast<JNIEnv *>(e);
    cls = env->FindClass(class_name);
    if (!cls) fail(class_name);
  }

  // Ends the program when the last Java call threw.
  void check() {
    if (env->ExceptionCheck()) {
      env->ExceptionDescribe();
      fail("Java threw");
    }
  }
};

}  // namespace kvt::bench

#endif
