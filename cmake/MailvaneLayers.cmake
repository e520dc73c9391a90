# The one-way layers of the libraries, checked when the project is configured.
#
#   platform -> foundation -> spamassassin, antivirus, mailclients -> scanning -> addin
#   service: above foundation, beside the add-in's layers; it uses platform and
#            foundation (and itself) only, and nothing below addin uses it.
#
# A library's layer is the top-level folder it is defined in (recorded in
# its MAILVANE_LAYER property). A library may link only libraries of its own
# or a lower layer; programs (executables anywhere, and everything in the
# program folders tools/, hosts/, bench/, fuzz/, tests/, or in a module's
# tests/ folder) may link any library. Targets that are not ours (imported
# ones such as GTest::gtest or Qt6::Widgets) are not checked. A folder that
# is in neither list gets a warning and is left unchecked, so that a new
# folder is noticed without breaking the build.
#
# mailvane_check_layers() walks every target of the project and stops the
# configure step with an error naming both modules for each upward link.

# Rank of each library layer; libraries of one rank may link each other.
set(MAILVANE_LAYER_RANKS
  platform 0
  foundation 1
  spamassassin 2 antivirus 2 mailclients 2
  scanning 3
  addin 4)
# The supervisor's layer and what it may use besides itself.
set(MAILVANE_SERVICE_LAYER service)
set(MAILVANE_SERVICE_USES platform foundation)
# Folders of programs: their targets may link any library.
set(MAILVANE_PROGRAM_FOLDERS tools hosts bench fuzz tests demo)

# All build-system targets defined in `dir` and below.
function(_mailvane_collect_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _mailvane_collect_targets("${sub}" sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The layer of one of our targets: "program", a library layer, "unknown:<folder>",
# or "" for a target that is not ours.
function(_mailvane_layer_of target out)
  set(layer "")
  if(TARGET "${target}")
    get_target_property(aliased "${target}" ALIASED_TARGET)
    if(aliased)
      set(target "${aliased}")
    endif()
    get_target_property(imported "${target}" IMPORTED)
    get_target_property(source_dir "${target}" SOURCE_DIR)
    if(NOT imported AND source_dir)
      file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${source_dir}")
      get_target_property(type "${target}" TYPE)
      string(REPLACE "/" ";" parts "${relative}")
      list(GET parts 0 folder)
      list(FIND MAILVANE_LAYER_RANKS "${folder}" rank_index)
      if(relative MATCHES "^\\.\\." OR relative STREQUAL "")
        set(layer "")  # defined outside the module folders
      elseif(type STREQUAL "EXECUTABLE" OR folder IN_LIST MAILVANE_PROGRAM_FOLDERS OR "tests" IN_LIST parts)
        set(layer "program")
      elseif(folder STREQUAL MAILVANE_SERVICE_LAYER OR rank_index GREATER_EQUAL 0)
        set(layer "${folder}")
      else()
        set(layer "unknown:${folder}")
      endif()
    endif()
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

# True (in `out`) when a library of layer `user` may link one of layer `used`.
function(_mailvane_layer_allows user used out)
  set(allowed FALSE)
  if(user STREQUAL "program" OR used STREQUAL "" OR user MATCHES "^unknown:" OR used MATCHES "^unknown:")
    set(allowed TRUE)
  elseif(used STREQUAL "program")
    set(allowed FALSE)  # a library never links a program folder's code
  elseif(user STREQUAL MAILVANE_SERVICE_LAYER)
    if(used STREQUAL MAILVANE_SERVICE_LAYER OR used IN_LIST MAILVANE_SERVICE_USES)
      set(allowed TRUE)
    endif()
  elseif(used STREQUAL MAILVANE_SERVICE_LAYER)
    set(allowed FALSE)
  else()
    list(FIND MAILVANE_LAYER_RANKS "${user}" user_index)
    list(FIND MAILVANE_LAYER_RANKS "${used}" used_index)
    math(EXPR user_index "${user_index} + 1")
    math(EXPR used_index "${used_index} + 1")
    list(GET MAILVANE_LAYER_RANKS ${user_index} user_rank)
    list(GET MAILVANE_LAYER_RANKS ${used_index} used_rank)
    if(used_rank LESS_EQUAL user_rank)
      set(allowed TRUE)
    endif()
  endif()
  set(${out} ${allowed} PARENT_SCOPE)
endfunction()

# The target names in a list of link items (LINK_LIBRARIES or
# INTERFACE_LINK_LIBRARIES): $<LINK_ONLY:x> and the "::@(...)" markers that
# CMake adds for links made in another folder are unwrapped; other generator
# expressions and plain flags or files are left out.
function(_mailvane_linked_targets items out)
  set(names "")
  foreach(item IN LISTS items)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    string(REGEX REPLACE "::@\\(.*\\)$" "" item "${item}")
    if(item STREQUAL "" OR item MATCHES "^::@" OR item MATCHES "\\$<" OR NOT TARGET "${item}")
      continue()
    endif()
    list(APPEND names "${item}")
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(mailvane_check_layers)
  _mailvane_collect_targets("${PROJECT_SOURCE_DIR}" targets)
  set(violations "")
  set(warned "")
  foreach(target IN LISTS targets)
    get_target_property(type "${target}" TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|INTERFACE_LIBRARY)$")
      continue()
    endif()
    _mailvane_layer_of("${target}" layer)
    set_property(TARGET "${target}" PROPERTY MAILVANE_LAYER "${layer}")
    if(layer MATCHES "^unknown:(.*)$" AND NOT CMAKE_MATCH_1 IN_LIST warned)
      list(APPEND warned "${CMAKE_MATCH_1}")
      message(WARNING "Layer check: the folder ${CMAKE_MATCH_1}/ has no layer; add it to cmake/MailvaneLayers.cmake")
    endif()
    set(items "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct "${target}" LINK_LIBRARIES)
      if(direct)
        list(APPEND items ${direct})
      endif()
    endif()
    get_target_property(interface "${target}" INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND items ${interface})
    endif()
    _mailvane_linked_targets("${items}" used_targets)
    list(REMOVE_DUPLICATES used_targets)
    foreach(used IN LISTS used_targets)
      _mailvane_layer_of("${used}" used_layer)
      _mailvane_layer_allows("${layer}" "${used_layer}" allowed)
      if(NOT allowed)
        get_target_property(user_dir "${target}" SOURCE_DIR)
        get_target_property(used_dir "${used}" SOURCE_DIR)
        file(RELATIVE_PATH user_dir "${PROJECT_SOURCE_DIR}" "${user_dir}")
        file(RELATIVE_PATH used_dir "${PROJECT_SOURCE_DIR}" "${used_dir}")
        string(APPEND violations
          "\n  ${target} (${user_dir}, layer ${layer}) links ${used} (${used_dir}, layer ${used_layer})")
      endif()
    endforeach()
  endforeach()
  if(violations)
    message(FATAL_ERROR
      "Layer check: a library links upwards:${violations}\n"
      "Layers are one-way: platform -> foundation -> spamassassin, antivirus, mailclients -> scanning -> addin; "
      "service uses platform and foundation only. Move the shared code below both users.")
  endif()
endfunction()
