#include "api/client/curl_lib.h"

#include <dlfcn.h>

#include <cstdint>

#include <fmt/format.h>

namespace olvek::api {

namespace {

// The dependency declared in the binary, as systemd's ELF_NOTE_DLOPEN does
// (https://systemd.io/ELF_DLOPEN_METADATA/): a note of type 0x407c0c0a owned
// by "FDO" whose text is a JSON list.  Packaging tools read it to learn
// what dlopen needs, since they cannot see it among the linked libraries.
#define OLVEK_DLOPEN_JSON                                                                       \
  "[{\"feature\":\"http\",\"description\":\"the plane's HTTPS API\",\"priority\":\"required\"," \
  "\"soname\":[\"libcurl.so.4\"]}]"

struct DlopenNote {
  uint32_t n_namesz, n_descsz, n_type;
  char name[4];
  alignas(4) char json[sizeof(OLVEK_DLOPEN_JSON)];
};

[[gnu::used, gnu::section(".note.dlopen")]] alignas(4) const DlopenNote kDlopenNote = {
    .n_namesz = 4,
    .n_descsz = sizeof(OLVEK_DLOPEN_JSON),
    .n_type = 0x407c0c0a,
    .name = "FDO",
    .json = OLVEK_DLOPEN_JSON,
};

Result<const CurlLib*> Open() {
  constexpr const char* kInstall = "install the libcurl4 package";
  void* lib = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return Fail(fmt::format("cannot load {} ({}) \u2014 {}", kCurlSoname,
                            why ? why : "unknown reason", kInstall));
  }
  static CurlLib table;
  bool complete = true;
  std::string missing;
#define OLVEK_CURL_LOAD(name)                                                       \
  table.name = reinterpret_cast<decltype(table.name)>(::dlsym(lib, "curl_" #name)); \
  if (!table.name && complete) {                                                    \
    complete = false;                                                               \
    missing = "curl_" #name;                                                        \
  }
  OLVEK_CURL_FUNCTIONS(OLVEK_CURL_LOAD)
#undef OLVEK_CURL_LOAD
  if (!complete) {
    ::dlclose(lib);
    return Fail(fmt::format("{} lacks {}: it is older than libcurl 7.84 \u2014 {}", kCurlSoname,
                            missing, kInstall));
  }
  return &table;
}

}  // namespace

Result<const CurlLib*> Curl() {
  static const Result<const CurlLib*> kLib = Open();
  return kLib;
}

}  // namespace olvek::api
