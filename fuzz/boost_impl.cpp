// Boost.JSON and Boost.URL compiled into the fuzz build, so their parsers are
// instrumented too and the fuzzer sees their branches.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
