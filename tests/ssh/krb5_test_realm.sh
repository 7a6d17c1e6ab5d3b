#!/bin/sh
# Creates a Kerberos realm of its own in DIR with a KDC on a loopback port:
#   krb5_test_realm.sh DIR PORT
# The realm is KRO.TEST; principals: "alice" (password "alice-pw", with a
# ticket in DIR/ccache), "host/localhost" (key in DIR/keytab). The KDC runs
# in the background; its process id is in DIR/kdc.pid. Everything lives in
# DIR: point KRB5_CONFIG at DIR/krb5.conf.
set -eu
dir=$1
port=$2
mkdir -p "$dir"
# The configuration for one KDC port.
write_conf() {
cat > "$dir/krb5.conf" <<CONF
[libdefaults]
  default_realm = KRO.TEST
  dns_lookup_kdc = false
  dns_lookup_realm = false
  rdns = false
  udp_preference_limit = 1
[realms]
  KRO.TEST = {
    kdc = 127.0.0.1:$1
  }
[domain_realm]
  localhost = KRO.TEST
CONF
cat > "$dir/kdc.conf" <<CONF
[kdcdefaults]
  kdc_ports = $1
  kdc_tcp_ports = $1
[realms]
  KRO.TEST = {
    database_name = $dir/principal
    key_stash_file = $dir/stash
    acl_file = $dir/kadm5.acl
  }
[logging]
  kdc = FILE:$dir/kdc.log
CONF
}
write_conf "$port"
: > "$dir/kadm5.acl"
export KRB5_CONFIG="$dir/krb5.conf" KRB5_KDC_PROFILE="$dir/kdc.conf"
kdb5_util create -s -r KRO.TEST -P "master-$$" >/dev/null 2>&1
kadmin.local -r KRO.TEST -q "addprinc -pw alice-pw alice" >/dev/null 2>&1
kadmin.local -r KRO.TEST -q "addprinc -randkey host/localhost" >/dev/null 2>&1
kadmin.local -r KRO.TEST -q "ktadd -k $dir/keytab host/localhost" >/dev/null 2>&1
# The KDC answers once it listens; one whose port is taken ends at once,
# and the next port is tried. A loaded machine gets a minute.
tries=0
while :; do
  krb5kdc -n </dev/null >/dev/null 2>&1 &
  kdc=$!
  echo $kdc > "$dir/kdc.pid"
  i=0
  while kill -0 $kdc 2>/dev/null; do
    if echo alice-pw | KRB5CCNAME="FILE:$dir/ccache" kinit -f alice >/dev/null 2>&1; then exit 0; fi
    i=$((i + 1))
    if [ $i -gt 300 ]; then kill $kdc; echo "krb5_test_realm: no ticket from the KDC" >&2; exit 1; fi
    sleep 0.2
  done
  tries=$((tries + 1))
  if [ $tries -ge 5 ]; then echo "krb5_test_realm: the KDC did not start" >&2; exit 1; fi
  port=$((port + 1))
  write_conf "$port"
done
