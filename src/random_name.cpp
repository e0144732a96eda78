#include "random_name.hpp"

#include <sodium.h>

#include <stdexcept>

namespace ov {

std::string random_name(std::size_t length) {
  // Opens the system's source once (safe from any thread); -1 only when
  // there is none.
  if (sodium_init() < 0) throw std::runtime_error("the system's random source cannot be opened");
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name(length, '\0');
  for (char& c : name) c = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return name;
}

}  // namespace ov
