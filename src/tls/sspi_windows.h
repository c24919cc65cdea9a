// The SSPI and chain-building entry points of the SChannel stream, reached
// through pointers so that a test can stand in for Windows where Wine behaves
// otherwise: Wine's TLS layer answers a server's certificate request itself
// and fails renegotiation, so neither path of the stream's handshake loop
// runs there. Internal to the proxy library and its tests.
#pragma once

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#ifndef SCHANNEL_USE_BLACKLISTS
#define SCHANNEL_USE_BLACKLISTS  // SCH_CREDENTIALS
#endif
// clang-format off
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <security.h>
#include <schannel.h>
// clang-format on

namespace gavo::proxy::schannel {

// The SSPI functions every stream calls: the table InitSecurityInterfaceW
// returns, unless a test installed another.
const SecurityFunctionTableW& Sspi();

// CertGetCertificateChain's signature.
using ChainBuilder = BOOL(WINAPI*)(HCERTCHAINENGINE, PCCERT_CONTEXT, LPFILETIME, HCERTSTORE,
                                   PCERT_CHAIN_PARA, DWORD, LPVOID, PCCERT_CHAIN_CONTEXT*);
// CertGetCertificateChain, unless a test installed another.
ChainBuilder GetChainBuilder();

// Test seams: replace the SSPI table or the chain builder for every stream of
// the process; null restores Windows' own. The table must outlive its use.
// REQUIRES: no stream is in use while they change.
void SetSspiForTest(const SecurityFunctionTableW* table);
void SetChainBuilderForTest(ChainBuilder builder);

// Whether an alert record that decrypts to no data is the next hop's
// close-notify. Windows reports close-notify as SEC_I_CONTEXT_EXPIRED, and an
// empty alert there is a warning it has dealt with; Wine's SChannel gives
// close-notify as such an empty alert. True when running under Wine.
bool EmptyAlertIsCloseNotify();
// Test seam: 1 or 0 overrides what the process runs under; -1 restores it.
void SetEmptyAlertIsCloseNotifyForTest(int value);

}  // namespace gavo::proxy::schannel
