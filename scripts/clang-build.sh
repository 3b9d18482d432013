# Sourced (bash) by the scripts that configure a build: the compiler the project builds with.
# clang compiles this code in about half the time GCC takes (the tests, unoptimised, in a
# third), and it is what scripts/setup installs for the fuzz harnesses anyway.
clang_compilers=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)

# clang_fresh DIR: a build folder configured with another compiler starts afresh (cmake would
# only warn).
clang_fresh() {
  if [ -f "$1/CMakeCache.txt" ] &&
    ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-14$' "$1/CMakeCache.txt"; then
    rm -rf "$1"
  fi
}
