// Asio's and Beast's own (non-template) functions, compiled here once instead of inline
// in every unit that includes them (BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION, set for every user of tessiva::boost).
#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
