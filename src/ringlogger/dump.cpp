#include "ringlogger/dump.h"

#include "conf/path.h"
#include "ringlogger/log_format.h"
#include "ringlogger/mapping.h"

namespace gavo::ringlogger {

Error DumpTo(const Sink& out, const std::string& dir, bool flag) {
  conf::PresetRootDirectory(dir);
  Result<std::string> root = conf::RootDirectory(!flag);
  if (!root) return root.error();
  std::string path = JoinPath(*root, "log.bin");

  Result<File> file = File::OpenReadOnly(path);
  if (!file) return file.error();
  // A read-only view of a shorter file would end before the ring does; the
  // file is refused rather than read past its end.
  Result<uint64_t> size = file->Size();
  if (!size) return size.error();
  if (*size < kFileBytes) {
    return Error::Msg(path + ": not a ring log: " + std::to_string(*size) + " bytes, expected " +
                      std::to_string(kFileBytes));
  }
  Result<Mapping> mapping = Mapping::Create(*file, false);
  if (!mapping) return mapping.error();
  Result<std::shared_ptr<Ringlogger>> logger =
      newRingloggerFromMappingHandle(std::move(*mapping), "DMP", kFileMapRead);
  if (!logger) return logger.error();
  if (!(*logger)->Initialised()) {
    (*logger)->Close();
    return Error::Msg(path + ": not a ring log: no magic value");
  }
  WriteToResult result = (*logger)->WriteTo(out);
  (*logger)->Close();
  file->Close();
  return result.error;
}

Error DumpTo(std::FILE* out, const std::string& dir, bool flag) {
  return DumpTo(FileSink(out), dir, flag);
}

Error DumpTo(std::ostream& out, const std::string& dir, bool flag) {
  return DumpTo(StreamSink(out), dir, flag);
}

Error DumpLog(const std::string& dir, std::FILE* out) { return DumpTo(out, dir, true); }

}  // namespace gavo::ringlogger
