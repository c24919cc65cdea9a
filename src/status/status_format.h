// Layout of the live status file "status-<name>.bin", which the service of
// configuration <name> keeps beside its ring log and gavozum-status reads.
// A fixed layout of our own; every integer is little-endian and every field
// starts at a fixed offset, so that a reader on either platform decodes it
// without knowing who wrote it.
//
// Header, kHeaderBytes (512) bytes at offset 0; files of the first layout
// have a header of 256 bytes and no fields from offset 120 on:
//   offset   0  magic         u32   kStatusMagic, the bytes "GZST"
//   offset   4  version       u32   kStatusVersion; a reader refuses a newer one
//   offset   8  sequence      u64   odd while the writer changes the file, even
//                                   otherwise; it grows by 2 with every update
//   offset  16  headerBytes   u32   offset of the first record (512; 256 in
//                                   the first layout)
//   offset  20  recordBytes   u32   distance between records (256)
//   offset  24  recordCount   u32   records that follow
//   offset  28  state         u32   1 starting, 2 running, 3 stopping, 4 stopped
//   offset  32  pid           u64   process id of the service
//   offset  40  startedMs     i64   start time, ms since 1970-01-01 UTC
//   offset  48  heartbeatMs   i64   last update, ms since 1970-01-01 UTC; the
//                                   service renews it every second
//   offset  56  name          64 bytes, the configuration name, zero-padded
//   offset 120  exitCode      u32   in "stopped": the code the service ended
//                                   with, 0 after a stop without an error
//   offset 124  reserved, zero
//   offset 128  processStart  u64   the service process's start time as its
//                                   system counts it (Linux: clock ticks since
//                                   boot; Windows: creation time, FILETIME);
//                                   0 unknown
//   offset 136  machine       u64   which running system counts pid and
//                                   processStart (a hash); 0 unknown
//   offset 144  version       32 bytes, the service program's version,
//                                   zero-padded; empty in older files
//   offset 176  reserved, zero
//   offset 256  lastError     256 bytes, in "stopped": the text of the error
//                                   the service ended with, zero-padded
//
// Record k, kRecordBytes (640) bytes at headerBytes + k * recordBytes, one per
// started endpoint in configuration order; records of older files have 256
// bytes and nothing from offset 208 on:
//   offset   0  endpointNum        i64
//   offset   8  type               8 bytes, "tcp", "udp" or "tcps", zero-padded
//   offset  16  listen             64 bytes, host:port, zero-padded
//   offset  80  nextHop            64 bytes, host:port, zero-padded
//   offset 144  open               u64  connections (UDP: flows) open now
//   offset 152  accepted           u64  connections accepted (UDP: flows opened)
//   offset 160  dialFailures       u64
//   offset 168  bytesToNextHop     u64  payload, route headers not counted
//   offset 176  bytesToClients     u64
//   offset 184  dropped            u64  datagrams dropped
//   offset 192  lastDialFailureMs  i64  ms since 1970-01-01 UTC, 0 for none
//   offset 200  tlsEndsWithoutCloseNotify  u64  TLS next hops that ended with
//                                   their TCP connection, not close-notify
//   offset 208  endpointState      u32  0 unknown (older files), 1 listening,
//                                   2 stopped accepting
//   offset 212  reserved, zero
//   offset 216  tlsHandshakeFailures  u64  the dial failures that came after
//                                   the TCP connection, in the TLS handshake or
//                                   the certificate checks (a part of
//                                   dialFailures)
//   offset 224  tlsCertificateNotAfterMs  i64  the next hop's leaf certificate
//                                   as last seen: the end of its validity, ms
//                                   since 1970-01-01 UTC, 0 for none seen
//   offset 232  reserved, zero
//   offset 256  lastDialFailureError  256 bytes, the error text of the last
//                                   failed dial, zero-padded
//   offset 512  stopReason         128 bytes, in "stopped accepting": the
//                                   error that ended the accepts, zero-padded
//
// Update protocol (a sequence lock): the writer makes sequence odd, writes
// the fields, then makes it even again. A reader copies the file between two
// reads of sequence and keeps the copy only when both are the same even
// value; otherwise it copies again. Every field is written and read as whole
// aligned 8-byte words, so a copy is never torn below a word either.
// The file never shrinks: a reader's mapped view of it stays valid.
// Texts are UTF-8, cut on a character boundary when longer than their field.
// Readers of the first layout read this one unchanged: they take the records
// from headerBytes, step by recordBytes and ignore the fields they do not
// know; fields an older writer did not write read as zero and empty.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gavo::status {

inline constexpr uint32_t kStatusMagic = 0x54535A47;  // "GZST"
inline constexpr uint32_t kStatusVersion = 1;
inline constexpr size_t kHeaderBytes = 512;
inline constexpr size_t kFirstHeaderBytes = 256;  // the smallest header read
inline constexpr size_t kRecordBytes = 640;
inline constexpr size_t kFirstRecordBytes = 256;  // the smallest record read

inline constexpr size_t kMagicOffset = 0;
inline constexpr size_t kVersionOffset = 4;
inline constexpr size_t kSequenceOffset = 8;
inline constexpr size_t kHeaderBytesOffset = 16;
inline constexpr size_t kRecordBytesOffset = 20;
inline constexpr size_t kRecordCountOffset = 24;
inline constexpr size_t kStateOffset = 28;
inline constexpr size_t kPidOffset = 32;
inline constexpr size_t kStartedOffset = 40;
inline constexpr size_t kHeartbeatOffset = 48;
inline constexpr size_t kNameOffset = 56;
inline constexpr size_t kNameBytes = 64;
inline constexpr size_t kExitCodeOffset = 120;
inline constexpr size_t kProcessStartOffset = 128;
inline constexpr size_t kMachineOffset = 136;
inline constexpr size_t kProgramVersionOffset = 144;
inline constexpr size_t kProgramVersionBytes = 32;
inline constexpr size_t kLastErrorOffset = 256;
inline constexpr size_t kLastErrorBytes = 256;

inline constexpr size_t kEndpointNumOffset = 0;
inline constexpr size_t kTypeOffset = 8;
inline constexpr size_t kTypeBytes = 8;
inline constexpr size_t kListenOffset = 16;
inline constexpr size_t kNextHopOffset = 80;
inline constexpr size_t kAddressBytes = 64;
inline constexpr size_t kOpenOffset = 144;
inline constexpr size_t kAcceptedOffset = 152;
inline constexpr size_t kDialFailuresOffset = 160;
inline constexpr size_t kBytesToNextHopOffset = 168;
inline constexpr size_t kBytesToClientsOffset = 176;
inline constexpr size_t kDroppedOffset = 184;
inline constexpr size_t kLastDialFailureOffset = 192;
inline constexpr size_t kTlsEndsWithoutCloseNotifyOffset = 200;
inline constexpr size_t kEndpointStateOffset = 208;
inline constexpr size_t kTlsHandshakeFailuresOffset = 216;
inline constexpr size_t kTlsCertificateNotAfterOffset = 224;
inline constexpr size_t kLastDialFailureErrorOffset = 256;
inline constexpr size_t kLastDialFailureErrorBytes = 256;
inline constexpr size_t kStopReasonOffset = 512;
inline constexpr size_t kStopReasonBytes = 128;

static_assert(kNameOffset + kNameBytes <= kExitCodeOffset);
static_assert(kMachineOffset + 8 <= kProgramVersionOffset &&
              kProgramVersionOffset + kProgramVersionBytes <= kFirstHeaderBytes);
static_assert(kLastErrorOffset >= kFirstHeaderBytes &&
              kLastErrorOffset + kLastErrorBytes <= kHeaderBytes);
static_assert(kTlsEndsWithoutCloseNotifyOffset + 8 <= kEndpointStateOffset);
static_assert(kTlsCertificateNotAfterOffset + 8 <= kFirstRecordBytes &&
              kLastDialFailureErrorOffset >= kFirstRecordBytes &&
              kLastDialFailureErrorOffset + kLastDialFailureErrorBytes <= kStopReasonOffset &&
              kStopReasonOffset + kStopReasonBytes <= kRecordBytes);
static_assert(kHeaderBytes % 8 == 0 && kRecordBytes % 8 == 0 && kSequenceOffset % 8 == 0);

// The service's state as the file stores it.
enum class State : uint32_t { kStarting = 1, kRunning = 2, kStopping = 3, kStopped = 4 };
// An endpoint's relay as the file stores it.
enum class EndpointState : uint32_t { kUnknown = 0, kListening = 1, kStopped = 2 };

}  // namespace gavo::status
