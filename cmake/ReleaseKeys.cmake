# The vendor's public keys are compiled into the program: a downloaded
# installer starts only when its edition folder's manifest is signed with
# one of them. They come from the cache option TKV_RELEASE_KEYS, one or two
# minisign public keys (the base64 line of a ".pub" file) separated by a
# comma; two let a vendor move to a new key while copies that know only the
# old one are still in use. Empty, nothing is verified.
#
# In a project, include this file after setting TKV_RELEASE_KEYS and call
# tkv_check_release_keys(<variable>): it fails the configure step naming
# every wrong key, and sets <variable> to the keys as a C++ initializer
# list ("\"RW...\", \"RW...\""). In script mode it checks the value given
# with -D:
#   cmake -DTKV_RELEASE_KEYS=... -P cmake/ReleaseKeys.cmake

# A key is base64 of 42 bytes, so 56 characters without padding; its first
# two bytes are "Ed" (0x45 0x64), which base64 writes as "RW" and one of
# Q, R, S or T. CMake's regular expressions have no counted repetition.
string(REPEAT "[A-Za-z0-9+/]" 53 _tkv_key_tail)
set(_tkv_key_pattern "^RW[QRST]${_tkv_key_tail}$")

function(tkv_check_release_keys out)
  set(_errors)
  set(_keys)
  if(NOT TKV_RELEASE_KEYS STREQUAL "")
    string(REPLACE "," ";" _items "${TKV_RELEASE_KEYS}")
    list(LENGTH _items _count)
    if(_count GREATER 2)
      list(APPEND _errors "TKV_RELEASE_KEYS names ${_count} keys: one or two are allowed")
    endif()
    set(_number 0)
    foreach(_item IN LISTS _items)
      math(EXPR _number "${_number} + 1")
      string(STRIP "${_item}" _key)
      if(_key MATCHES "${_tkv_key_pattern}")
        list(APPEND _keys "\"${_key}\"")
      else()
        list(APPEND _errors
          "TKV_RELEASE_KEYS key ${_number} \"${_key}\" is not a minisign public key (the second line of a .pub file: 56 base64 characters starting with \"RW\")")
      endif()
    endforeach()
  endif()
  if(_errors)
    list(JOIN _errors "\n  " _text)
    message(FATAL_ERROR "Wrong release keys:\n  ${_text}")
  endif()
  list(JOIN _keys ", " _init)
  set(${out} "${_init}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tkv_check_release_keys(_ignored)
endif()
