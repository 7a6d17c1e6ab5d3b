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
cat > "$dir/krb5.conf" <<CONF
[libdefaults]
  default_realm = KRO.TEST
  dns_lookup_kdc = false
  dns_lookup_realm = false
  rdns = false
  udp_preference_limit = 1
[realms]
  KRO.TEST = {
    kdc = 127.0.0.1:$port
  }
[domain_realm]
  localhost = KRO.TEST
CONF
cat > "$dir/kdc.conf" <<CONF
[kdcdefaults]
  kdc_ports = $port
  kdc_tcp_ports = $port
[realms]
  KRO.TEST = {
    database_name = $dir/principal
    key_stash_file = $dir/stash
    acl_file = $dir/kadm5.acl
  }
[logging]
  kdc = FILE:$dir/kdc.log
CONF
: > "$dir/kadm5.acl"
export KRB5_CONFIG="$dir/krb5.conf" KRB5_KDC_PROFILE="$dir/kdc.conf"
kdb5_util create -s -r KRO.TEST -P "master-$$" >/dev/null 2>&1
kadmin.local -r KRO.TEST -q "addprinc -pw alice-pw alice" >/dev/null 2>&1
kadmin.local -r KRO.TEST -q "addprinc -randkey host/localhost" >/dev/null 2>&1
kadmin.local -r KRO.TEST -q "ktadd -k $dir/keytab host/localhost" >/dev/null 2>&1
krb5kdc -n -P "$dir/kdc.pid" </dev/null >/dev/null 2>&1 &
echo $! > "$dir/kdc.pid"
# The KDC answers once it listens.
i=0
until echo alice-pw | KRB5CCNAME="FILE:$dir/ccache" kinit -f alice >/dev/null 2>&1; do
  i=$((i + 1))
  if [ $i -gt 50 ]; then echo "krb5_test_realm: no ticket from the KDC" >&2; exit 1; fi
  sleep 0.1
done
