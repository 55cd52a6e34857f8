// Winsock error numbers and the one errno → Winsock table for the programs that stand
// in for Winsock over BSD sockets. Their texts and decisions carry these numbers
// ("bind/listen failed: 10048"), so every POSIX errno a socket call can give is read
// through this table; an errno without a Winsock meaning passes through unchanged.
//   SetLastSocketError(WinsockErrorFromErrno(errno, WinsockErrnoReading::kTimedBlocking));
#pragma once

namespace base::net {

// The numbers alone, for a socket layer to take in whole: using namespace
// base::net::winsock_numbers;
inline namespace winsock_numbers {

inline constexpr int kWsaEintr = 10004;
inline constexpr int kWsaEbadf = 10009;
inline constexpr int kWsaEacces = 10013;
inline constexpr int kWsaEfault = 10014;
inline constexpr int kWsaEinval = 10022;
inline constexpr int kWsaEmfile = 10024;
inline constexpr int kWsaEwouldblock = 10035;
inline constexpr int kWsaEinprogress = 10036;
inline constexpr int kWsaEalready = 10037;
inline constexpr int kWsaEnotsock = 10038;
inline constexpr int kWsaEmsgsize = 10040;
inline constexpr int kWsaEprotonosupport = 10043;
inline constexpr int kWsaEopnotsupp = 10045;
inline constexpr int kWsaEafnosupport = 10047;
inline constexpr int kWsaEaddrinuse = 10048;
inline constexpr int kWsaEaddrnotavail = 10049;
inline constexpr int kWsaEnetdown = 10050;
inline constexpr int kWsaEnetunreach = 10051;
inline constexpr int kWsaEconnaborted = 10053;
inline constexpr int kWsaEconnreset = 10054;
inline constexpr int kWsaEnobufs = 10055;
inline constexpr int kWsaEisconn = 10056;
inline constexpr int kWsaEnotconn = 10057;
inline constexpr int kWsaEshutdown = 10058;
inline constexpr int kWsaEtimedout = 10060;
inline constexpr int kWsaEconnrefused = 10061;
inline constexpr int kWsaEhostunreach = 10065;
inline constexpr int kWsaVernotsupported = 10092;
inline constexpr int kWsaHostNotFound = 11001;

}  // namespace winsock_numbers

// Three errno values mean different Winsock errors depending on how the socket is used.
enum class WinsockErrnoReading {
  // Blocking sockets with send and receive time-outs (SO_RCVTIMEO/SO_SNDTIMEO): EAGAIN
  // is the time-out (WSAETIMEDOUT), a pending connect (EINPROGRESS) is WSAEWOULDBLOCK,
  // and EBADF is WSAEBADF.
  kTimedBlocking,
  // Winsock calls stood in one for one, blocking or not: EAGAIN is WSAEWOULDBLOCK,
  // EINPROGRESS is WSAEINPROGRESS, and a closed handle (EBADF) reads as WSAENOTSOCK, as
  // Windows reports it.
  kWinsockCall,
};

// The Winsock number of a POSIX errno; 0 stays 0, an errno without one passes through.
int WinsockErrorFromErrno(int errnum, WinsockErrnoReading reading);

}  // namespace base::net
