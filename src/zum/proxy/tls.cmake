# The TLS client stream of the "tcps" relay: OpenSSL 3 on Linux, SChannel
# with CryptoAPI chain checks on Windows.
if(WIN32)
  set(GAVO_TLS_IMPL schannel)
else()
  set(GAVO_TLS_IMPL openssl)
  find_package(OpenSSL 3 REQUIRED)
endif()
add_library(gavo_tls STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tls_common.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_${GAVO_TLS_IMPL}.cpp)
target_link_libraries(gavo_tls PUBLIC gavo_base gavo_options)
if(WIN32)
  target_link_libraries(gavo_tls PUBLIC secur32 crypt32)
else()
  target_link_libraries(gavo_tls PUBLIC OpenSSL::SSL OpenSSL::Crypto)
endif()
set_property(GLOBAL APPEND PROPERTY GAVO_LIBS gavo_tls)
