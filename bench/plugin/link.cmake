# The interface under test, the assembler for its image, and Lua 5.4's C API as
# the peer (liblua5.4-dev).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LUA54 REQUIRED IMPORTED_TARGET lua5.4)
target_link_libraries(${name} PRIVATE tmv_native tmv_asm PkgConfig::LUA54)
