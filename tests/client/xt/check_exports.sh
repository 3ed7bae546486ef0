#!/usr/bin/env bash
# Checks the names libzpXt.so exports: the public interface only, with the X
# Toolkit event manager in place of the default one, so no signal
# operations, no context creation and no context references; and no public
# name left for another library to supply.
#   check_exports.sh LIBRARY
set -euo pipefail
lib=$1
defined=$(nm -D --defined-only "$lib" | awk '{print $3}')
undefined=$(nm -D --undefined-only "$lib" | awk '{print $2}')
failed=0
fail() {
  echo "$lib: $*"
  failed=1
}

for name in zp_InitXt zp_InitEvm zp_Term zp_MainLoop zp_ListenSubject zp_ListenInbox zp_Close \
    zp_Send zp_Rpc zp_SetIdent zp_ErrorText zpmsg_Init zpmsg_Get zpadv_Send \
    zpevm_MakeXt zpevm_Destroy zpevm_MainLoop zpevm_AddIo zpevm_RemoveIo zpevm_AddTimer \
    zpevm_AddRepeatingTimer zpevm_RemoveTimer zpevm_ResetTimer zpevm_ErrorText; do
  grep -qx "$name" <<<"$defined" || fail "does not export $name"
done
for name in zpevm_AddSignal zpevm_RemoveSignal zpevm_Make zpevm_AddContextReference \
    _zp_sharedEvmContext zp_Init; do
  grep -qx "$name" <<<"$defined" && fail "exports $name"
  grep -qx "$name" <<<"$undefined" && fail "needs $name from elsewhere"
done
while read -r name; do
  [[ -z $name ]] && continue
  [[ $name =~ ^(zp_|zpmsg_|zpadv_|zpdadv_|zpevm_) ]] || fail "exports the internal name $name"
done <<<"$defined"
while read -r name; do
  [[ $name =~ ^_?(zp|lumo_|subList|assoc|idict|listOp_|DS|timLst_|evm) ]] && fail "needs $name from elsewhere"
done <<<"$undefined"
((failed == 0)) && echo "$lib: exports checked"
exit "$failed"
