// Boost.URL's compiled part, built into this library once.
#include <boost/url/src.hpp>
