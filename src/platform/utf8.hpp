#pragma once
// The UTF-8 helpers live in util now; this name stays for code written against it.
#include "util/utf8.hpp"
