/* Writes a few keys below SYSTEM of the default store (or the one that
 * KVT_REGISTRY names) and prints the tree below a key with its values.
 *
 *   registry_tree [KEY]        prints KEY (default SYSTEM) and what is below
 *   registry_tree --demo       writes SYSTEM.demo.* first
 *
 * Built against the installed client (the kvtnative-dev package):
 *   cc registry_tree.c $(pkg-config --cflags --libs prkvt) -o registry_tree
 * or in CMake: find_package(kvt) and target_link_libraries(... kvt::prkvt).
 */
#include <kvt/platform/prkvt.h>
#include <stdio.h>
#include <string.h>

static prkvt_ctx ctx;

static void fail(const char *what) {
  char text[PRKVT_ERROR_TEXT];
  uint32_t len = sizeof text;
  int32_t code = 0;
  if (prkvt_get_last_error(ctx, &code, text, &len) != 0) snprintf(text, sizeof text, "no text");
  fprintf(stderr, "registry_tree: %s: %s\n", what, text);
}

static void print_tree(const char *name, int depth) {
  prkvt_key key;
  if (prkvt_open_key(ctx, &key, name) != 0) {
    fail(name);
    return;
  }
  char value[256] = {0};
  int32_t type = 0;
  uint32_t size = sizeof value - 1;
  sec_attr sec;
  memset(&sec, 0, sizeof sec);
  prkvt_get_key_security(ctx, key, &sec);
  const char *last = strrchr(name, '.');
  printf("%*s%s", depth * 2, "", last ? last + 1 : name);
  if (prkvt_get_value(ctx, key, &type, value, &size) == 0 && size > 0)
    printf(" = %s", type == 3 ? value : "(binary)");
  printf("  [%s:%s %d/%d/%d]\n", sec.user_name, sec.group_name, sec.user_perm, sec.group_perm,
         sec.other_perm);
  char sub[PRKVT_MAX_NAME + 1];
  uint32_t len = sizeof sub;
  int32_t remaining = -1;
  while (prkvt_enum_subkey(ctx, key, sub, &len, &remaining) == 0) {
    char full[2 * PRKVT_MAX_NAME + 2];
    int n = snprintf(full, sizeof full, "%s.%s", name, sub);
    if (n > 0 && (size_t)n < sizeof full) print_tree(full, depth + 1);
    len = sizeof sub;
  }
  prkvt_close_key(ctx, key);
}

static int demo(void) {
  prkvt_key system, key;
  if (prkvt_open_key(ctx, &system, "SYSTEM") != 0) return fail("SYSTEM"), 1;
  sec_attr sec;
  if (prkvt_get_key_security(ctx, system, &sec) != 0) return fail("SYSTEM"), 1;
  const char *keys[][2] = {
      {"demo.cluster.name", "blue"}, {"demo.cluster.nodes", "3"}, {"demo.network.port", "7100"}};
  for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
    char full[PRKVT_MAX_NAME + 1];
    int n = snprintf(full, sizeof full, "SYSTEM.%s", keys[i][0]);
    if (n < 0 || (size_t)n >= sizeof full) continue;
    int32_t size = (int32_t)strlen(keys[i][1]) + 1;
    if (prkvt_open_key(ctx, &key, full) == 0) {
      if (prkvt_set_value(ctx, key, 3, keys[i][1], size) != 0) fail(full);
    } else if (prkvt_create_n_set_key(ctx, system, full, sec, &key, NULL, 3, keys[i][1], size) !=
               0) {
      fail(full);
      continue;
    }
    prkvt_close_key(ctx, key);
  }
  prkvt_close_key(ctx, system);
  return 0;
}

int main(int argc, char **argv) {
  char text[PRKVT_ERROR_TEXT];
  uint64_t len = sizeof text;
  if (prkvt_init_ext(&ctx, 0, text, &len, 0) != 0) {
    fprintf(stderr, "registry_tree: %s\n", text);
    return 3;
  }
  const char *root = "SYSTEM";
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--demo") == 0) {
      if (demo() != 0) return 3;
    } else {
      root = argv[i];
    }
  }
  print_tree(root, 0);
  prkvt_terminate(ctx);
  return 0;
}
