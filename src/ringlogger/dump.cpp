#include "ringlogger/dump.h"

#include <cerrno>
#include <optional>

#include "base/file.h"
#include "base/mapping.h"
#include "conf/path.h"
#include "ringlogger/log_format.h"

namespace gavo::ringlogger {

namespace {

// The data directory's "log.bin", after presetting the override to dir.
Result<std::string> ringPath(const std::string& dir, bool flag) {
  conf::PresetRootDirectory(dir);
  Result<std::string> root = conf::RootDirectory(!flag);
  if (!root) return Fail(root.error());
  return JoinPath(*root, "log.bin");
}

// Writes the ring log open in file (at path) to out.
Error dumpOpened(File& file, const std::string& path, const Sink& out) {
  // A read-only view of a shorter file would end before the ring does; the
  // file is refused rather than read past its end.
  Result<uint64_t> size = file.Size();
  if (!size) return size.error();
  if (*size < kFileBytes) {
    return Error::Msg(path + ": not a ring log: " + std::to_string(*size) + " bytes, expected " +
                      std::to_string(kFileBytes));
  }
  Result<Mapping> mapping = Mapping::Create(file, false);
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
  file.Close();
  return result.error;
}

}  // namespace

Error DumpTo(const Sink& out, const std::string& dir, bool flag) {
  Result<std::string> path = ringPath(dir, flag);
  if (!path) return path.error();
  Result<File> file = File::OpenReadOnly(*path);
  if (!file) return file.error();
  return dumpOpened(*file, *path, out);
}

Error DumpTo(std::FILE* out, const std::string& dir, bool flag) {
  return DumpTo(FileSink(out), dir, flag);
}

Error DumpTo(std::ostream& out, const std::string& dir, bool flag) {
  return DumpTo(StreamSink(out), dir, flag);
}

Error DumpLog(const std::string& dir, std::FILE* out, const std::string& outName) {
  Result<std::string> path = ringPath(dir, true);
  if (!path) return path.error();
  Result<File> file = File::OpenReadOnly(*path);
  if (!file) {
    // No ring log to lose: the output is emptied as it would be for a dump.
    (void)EmptyStream(out, outName);
    return file.error();
  }
  Result<std::optional<FileId>> ring = FileIdOfHandle(file->native());
  if (!ring) return Error::Wrap("stat " + *path, ring.error());
  Result<std::optional<FileId>> output = FileIdOfStream(out);
  if (!output) return Error::Wrap("stat " + outName, output.error());
  if (*ring && *output && **ring == **output) {
    return Error::Msg(*path + ": the output file is the ring log itself");
  }
  if (Error err = EmptyStream(out, outName)) return err;
  Sink sink = [out, &outName](std::string_view s) -> Error {
    errno = 0;
    if (std::fwrite(s.data(), 1, s.size(), out) != s.size()) {
      return Error::Posix(errno ? errno : EIO, "write " + outName);
    }
    return {};
  };
  if (Error err = dumpOpened(*file, *path, sink)) return err;
  // The lines may still sit in the stream's buffer: only the flush tells
  // whether they reached the file.
  errno = 0;
  if (std::fflush(out) != 0) return Error::Posix(errno ? errno : EIO, "write " + outName);
  return {};
}

}  // namespace gavo::ringlogger
