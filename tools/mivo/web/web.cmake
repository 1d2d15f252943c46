# The web console of the mivo tool: the HTTP library, and the page's files built into the tool.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(nlohmann_json 3 REQUIRED)
set(MIVO_WEB_FILES index.html app.js plot.js style.css)
set(_mivo_web_dir ${CMAKE_CURRENT_SOURCE_DIR}/web)
list(TRANSFORM MIVO_WEB_FILES PREPEND ${_mivo_web_dir}/ OUTPUT_VARIABLE _mivo_web_paths)
set(_mivo_web_out ${CMAKE_CURRENT_BINARY_DIR}/WebAssets.cpp)
string(REPLACE ";" "," _mivo_web_names "${MIVO_WEB_FILES}")
add_custom_command(
  OUTPUT ${_mivo_web_out}
  COMMAND ${CMAKE_COMMAND} -DDIR=${_mivo_web_dir} -DFILES=${_mivo_web_names}
          -DOUTPUT=${_mivo_web_out} -P ${_mivo_web_dir}/embed.cmake
  DEPENDS ${_mivo_web_paths} ${_mivo_web_dir}/embed.cmake
  VERBATIM
  COMMENT "Building the web console's files into mivo")
target_sources(mivo PRIVATE ${_mivo_web_out})
target_include_directories(mivo PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(mivo PRIVATE PkgConfig::CPP_HTTPLIB nlohmann_json::nlohmann_json)
# The console's HTTPS: OpenSSL, which cpp-httplib is built with on Debian.
find_package(OpenSSL REQUIRED)
target_link_libraries(mivo PRIVATE OpenSSL::SSL OpenSSL::Crypto)
