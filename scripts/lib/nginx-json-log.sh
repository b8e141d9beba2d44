# Sourced by the scripts that run nginx for the agent: the JSON access log
# format the agent reads.

# json_log_format NAME LINE...: nginx's log_format directive NAME
# (escape=json, indented for an http block) with the request, response and
# upstream fields every JSON access log here carries, then the LINEs: more
# members, one quoted piece of the format each, the last closing the object.
# nginx's variables stay as they are ($msec), for an unquoted here-document.
json_log_format() {
  local name=$1
  shift
  printf '  log_format %s escape=json\n' "$name"
  cat <<'FORMAT'
    '{"time":"$time_iso8601","msec":$msec,"request_id":"$request_id",'
    '"server_name":"$server_name","host":"$host","remote_addr":"$remote_addr",'
    '"realip_remote_addr":"$realip_remote_addr","method":"$request_method","scheme":"$scheme",'
    '"protocol":"$server_protocol","uri":"$uri","request_uri":"$request_uri","status":$status,'
    '"request_length":$request_length,"bytes_sent":$bytes_sent,"body_bytes_sent":$body_bytes_sent,'
    '"request_time":$request_time,"upstream_addr":"$upstream_addr","upstream_status":"$upstream_status",'
    '"upstream_response_time":"$upstream_response_time","upstream_cache_status":"$upstream_cache_status",'
FORMAT
  while [ $# -gt 1 ]; do
    printf "    '%s'\n" "$1"
    shift
  done
  printf "    '%s';\n" "$1"
}
