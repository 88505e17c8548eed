// Stand-ins for RenderDoc's capture library, one per answer its API query can give; each is built
// as librenderdoc.so in a folder of its own. QOV_RENDERDOC_FIXTURE selects the behaviour:
// 0 hands out a table, 1 returns 0, 2 returns success with a null table, 3 exports no query.

namespace {
void* fixture_table[8] = {};
}  // namespace

#if QOV_RENDERDOC_FIXTURE != 3
extern "C" __attribute__((visibility("default"))) int RENDERDOC_GetAPI(int version,
                                                                       void** api_out) {
#if QOV_RENDERDOC_FIXTURE == 0
  if (version != 10000 || !api_out) {
    return 0;
  }
  *api_out = fixture_table;
  return 1;
#elif QOV_RENDERDOC_FIXTURE == 1
  *api_out = fixture_table;
  return 0;
#else
  *api_out = nullptr;
  return 1;
#endif
}
#endif

extern "C" __attribute__((visibility("default"))) void* qov_renderdoc_fixture_table() {
  return fixture_table;
}
