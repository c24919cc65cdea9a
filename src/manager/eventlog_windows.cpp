#include "manager/eventlog.h"

#include "base/text.h"
#include "manager/eventlog_windows.h"

namespace gavo::manager::eventlog {

namespace internal {

Api api = {RegisterEventSourceW, ReportEventW, DeregisterEventSource};

}  // namespace internal

void Report(Event event, const std::vector<std::string>& inserts) {
  // Opened for each event: a run writes two or three.
  HANDLE log = internal::api.registerEventSource(nullptr, Utf8ToWide(kSource).c_str());
  if (log == nullptr) return;
  auto id = static_cast<DWORD>(event);
  WORD type = (id >> 30) == 3 ? EVENTLOG_ERROR_TYPE
              : (id >> 30) == 2 ? EVENTLOG_WARNING_TYPE
                                : EVENTLOG_INFORMATION_TYPE;
  std::vector<std::wstring> wide;
  for (const std::string& insert : inserts) wide.push_back(Utf8ToWide(insert));
  std::vector<LPCWSTR> strings;
  for (const std::wstring& w : wide) strings.push_back(w.c_str());
  internal::api.reportEvent(log, type, 0, id, nullptr, static_cast<WORD>(strings.size()), 0,
                            strings.data(), nullptr);
  internal::api.deregisterEventSource(log);
}

}  // namespace gavo::manager::eventlog
