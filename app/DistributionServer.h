// The distribution FTP server the installation window downloads from.
//
// The program's own server is compiled in: CompiledDistributionServer()
// returns the values the configure step took from the TKV_FTP_HOST,
// TKV_FTP_USER, TKV_FTP_PASSWORD, TKV_FTP_SERVICE, TKV_FTP_TLS and
// TKV_FTP_TLS_PIN cache options and checked there, with the vendor's release
// keys of TKV_RELEASE_KEYS. Nothing about the server is
// read at run time. The window takes the server as a value, so a test can aim it at a server of its
// own.
#pragma once

#include <string>
#include <vector>

struct TDistributionServer {
  std::string ServerAddress;   // host name or dotted address
  std::string UserName;        // 6 lower-case letters
  std::string Password;        // 8 letters and digits
  std::string WsPort = "ftp";  // service name or port number
  // The minisign public keys (base64 lines) whose signature an edition
  // folder's files must carry before its installer is started; empty, the
  // downloads are not verified.
  std::vector<std::string> ReleaseKeys = {};
  // Explicit FTPS: the login and every data connection over TLS, never in
  // clear text; the server's certificate checked against the system's
  // store and ServerAddress, or only against TlsPin ("sha256//<base64>" of
  // its public key) when that is set.
  bool TlsRequired = false;
  std::string TlsPin = {};
};

// The server of this build. Any thread; the values never change.
TDistributionServer CompiledDistributionServer();
