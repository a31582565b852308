/* Included first by every public header of tovi, sendra, vendaro and tincta. Below C++17 the
 * compilation stops right here with one error that names the language level, instead of dozens
 * inside the headers that say nothing about it. #error would not stop it (GCC and Clang go on and
 * report every later failure too); a missing include is fatal in both, so the name of the file
 * that is not found carries the message. C needs nothing: tovi.h is C as well. */
#ifndef TOVI_REQUIRE_CXX17_H
#define TOVI_REQUIRE_CXX17_H

#if defined(__cplusplus) && __cplusplus < 201703L
#include "the tovi, sendra, vendaro and tincta headers need C++17 (-std=c++17 or later)"
#endif

#endif
