# All outside libraries come from Debian packages (scripts/bootstrap.sh installs them).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)
if(NOT WIN32)
    pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
endif()

if(LUMORA_BUILD_UI)
    # The user interface library turns AUTOMOC on for its own widgets (src/ui/CMakeLists.txt).
    find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Test)
endif()

# Boost.Asio with C++20 coroutines, header-only.
add_library(lumora_asio INTERFACE)
target_link_libraries(lumora_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(lumora_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
