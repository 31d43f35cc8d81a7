// Asio and Beast compiled once for the whole program (their separate
// compilation mode, BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION, set for every target): other files see
// declarations only and no longer compile the libraries' own functions.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
