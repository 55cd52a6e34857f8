// Asio's TLS functions, compiled once (see asio_beast.cpp); an object of its own, so a
// program that uses no TLS stream does not pull them in.
#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/ssl/impl/src.hpp>
