#include "bridge/context.h"

namespace kvt::bridge {

namespace {
// Written by initializeKVTLevel while no other native runs; read by all.
bridge_ctx *g_current = nullptr;
}  // namespace

bridge_ctx *current() { return g_current; }
void make_current(bridge_ctx *ctx) { g_current = ctx; }
prkvt_ctx registry() { return g_current ? g_current->registry_ctx : 0; }

}  // namespace kvt::bridge
