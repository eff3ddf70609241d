# Starts the release service (nginx with service/nginx.conf) on a free loopback port, for
# the demo and the benchmarks. Sourced by them; needs $root.
#
# vorle_start_service <folder> <site> <cert> <key>
#   Fills in the configuration as <folder>/nginx.conf and starts nginx in the background,
#   its pid file and logs in <folder>. Sets nginx_pid and origin. Fails, with nginx's
#   own words in <folder>/error.log, when nginx does not accept connections in 10 seconds.
vorle_start_service() {
  local folder=$1 site=$2 cert=$3 key=$4 conf port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  conf=$(< "$root/service/nginx.conf")
  # Quoted replacements: a path is taken byte for byte, "&" included.
  conf=${conf//@PREFIX@/"$folder"}
  conf=${conf//@PORT@/"$port"}
  conf=${conf//@SITE@/"$site"}
  conf=${conf//@CERT@/"$cert"}
  conf=${conf//@KEY@/"$key"}
  mkdir -p "$folder"
  printf '%s\n' "$conf" > "$folder/nginx.conf"
  local args=(-p "$folder" -c "$folder/nginx.conf" -e "$folder/error.log")
  # Started by root, nginx hands requests to workers of the account that `user` names,
  # nobody by default, who cannot read a site below a private folder such as a home.
  # The site's owner can: the workers get the rights of the one who published it.
  if [ "$(id -u)" -eq 0 ]; then
    args+=(-g "user $(stat -c %U "$site") $(stat -c %G "$site");")
  fi
  /usr/sbin/nginx "${args[@]}" &
  nginx_pid=$!
  origin="https://localhost:$port"
  local _
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.05
  done
  return 1
}
