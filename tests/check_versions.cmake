# Every place outside the build that states the version must state the
# project's (project(... VERSION) in the top-level CMakeLists.txt, which the
# library, colornet-batch, the pkg-config and CMake files, the Debian
# packages and the Python package take from the build): the manual pages'
# title lines and the package file names the READMEs and pages show. The Python
# package's metadata must leave the version to setup.py, which reads it
# from CMakeLists.txt.
#   cmake -DVERSION=<project version> -DSOURCE_DIR=<checkout> -P check_versions.cmake
if(NOT VERSION OR NOT SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DVERSION=x.y.z -DSOURCE_DIR=<checkout> -P check_versions.cmake")
endif()

set(disagreements "")
file(GLOB pages "${SOURCE_DIR}/doc/*.[0-9]")
if(NOT pages)
  message(FATAL_ERROR "no manual pages in ${SOURCE_DIR}/doc")
endif()
foreach(page IN LISTS pages)
  # .TH NAME SECTION "date" "colornet x.y.z" "manual"
  file(STRINGS "${page}" title REGEX "^\\.TH ")
  if(NOT title MATCHES "\"colornet ([^\"]*)\"")
    string(APPEND disagreements "${page}: no \"colornet <version>\" in the .TH line\n")
  elseif(NOT CMAKE_MATCH_1 STREQUAL VERSION)
    string(APPEND disagreements "${page}: says ${CMAKE_MATCH_1}\n")
  endif()
endforeach()

# File names with a version in them, wherever the documents show one: the
# Debian packages (python3-colornet_1.2.0_amd64.deb), the npm package
# (colornet-1.2.0.tgz) and any other colornet-<version> or
# colornet_<version> name.
set(documents "${SOURCE_DIR}/README.md" "${SOURCE_DIR}/python/README.md" "${SOURCE_DIR}/web/package/README.md" ${pages})
set(named "colornet[a-z0-9-]*[-_][0-9]+\\.[0-9]+\\.[0-9]+")
set(file_name_count 0)
foreach(document IN LISTS documents)
  if(NOT EXISTS "${document}")
    string(APPEND disagreements "${document}: missing\n")
    continue()
  endif()
  file(RELATIVE_PATH shown "${SOURCE_DIR}" "${document}")
  file(STRINGS "${document}" named_lines REGEX "${named}")
  foreach(line IN LISTS named_lines)
    string(REGEX MATCHALL "${named}" names "${line}")
    foreach(name IN LISTS names)
      math(EXPR file_name_count "${file_name_count} + 1")
      string(REGEX REPLACE "^colornet[a-z0-9-]*[-_]" "" stated "${name}")
      if(NOT stated STREQUAL VERSION)
        string(APPEND disagreements "${shown}: ${name} says ${stated}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

file(STRINGS "${SOURCE_DIR}/pyproject.toml" fixed_version REGEX "^version *=")
file(STRINGS "${SOURCE_DIR}/pyproject.toml" dynamic_version REGEX "^dynamic *=.*\"version\"")
if(fixed_version OR NOT dynamic_version)
  string(APPEND disagreements "pyproject.toml: the version is not left dynamic to setup.py\n")
endif()

if(disagreements)
  message(FATAL_ERROR "the project's version is ${VERSION}, but\n${disagreements}")
endif()
list(LENGTH pages page_count)
message(STATUS "${page_count} manual pages and ${file_name_count} file names in the documents say ${VERSION}")
