# The tool's MQTT bridge: libmosquitto, OpenSSL to tell why a TLS handshake failed, and
# nlohmann-json for the commands it reads.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
file(GLOB MIVO_BRIDGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bridge/*.cpp)
target_sources(mivo PRIVATE ${MIVO_BRIDGE_SOURCES})
target_link_libraries(mivo PRIVATE PkgConfig::MOSQUITTO OpenSSL::SSL nlohmann_json::nlohmann_json)
