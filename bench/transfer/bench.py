#!/usr/bin/env python3
"""Moves the same data with two Zolva nodes, scp, rsync -a over ssh and tar | nc, over loopback and
between two network namespaces joined by a 1500-MTU veth pair, and prints seconds, MB/s, the
ratio of Zolva to each other tool, and the peak memory of sender and receiver.

Usage: bench.py NODE_PROGRAM [--big-mib N] [--small-files N] [--no-netns]
A tool that is not installed (sshd, rsync) is reported and skipped.
"""
import argparse
import json
import os
import queue
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

MB = 1_000_000


def which(name):
    for d in os.environ.get("PATH", "").split(":") + ["/usr/sbin", "/sbin"]:
        p = os.path.join(d, name)
        if os.access(p, os.X_OK):
            return p
    return None


class Node:
    """One zolva_e2e_node process, optionally inside a network namespace."""

    def __init__(self, program, data, policy, netns=None):
        cmd = [program, "--data", data, "--policy", policy, "--idle-ms", "15000"]
        if netns:
            cmd = ["ip", "netns", "exec", netns] + cmd
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.ready = self.wait(lambda j: j.get("type") == "ready")

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.lines.put(json.loads(line))
            except json.JSONDecodeError:
                pass

    def command(self, *fields):
        self.proc.stdin.write("\t".join(fields) + "\n")
        self.proc.stdin.flush()

    def wait(self, pred, limit=3600):
        deadline = time.monotonic() + limit
        while True:
            j = self.lines.get(timeout=max(deadline - time.monotonic(), 0.001))
            if pred(j):
                return j

    def peak_mib(self):
        self.command("memory")
        return self.wait(lambda j: j.get("type") == "memory")["peak_kib"] / 1024

    def stop(self):
        self.command("quit")
        self.proc.wait(timeout=30)


def run_timed(cmd, netns=None):
    """Runs a shell pipeline; returns (seconds, peak MiB of its biggest process)."""
    if netns:
        cmd = f"ip netns exec {netns} sh -c {shlex_quote(cmd)}"
    start = time.monotonic()
    p = subprocess.Popen(cmd, shell=True)
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"failed: {cmd}")
    return elapsed, usage.ru_maxrss / 1024


def shlex_quote(s):
    import shlex
    return shlex.quote(s)


def make_data(root, big_mib, small_files):
    big = os.path.join(root, "big")
    small = os.path.join(root, "small")
    os.makedirs(big)
    os.makedirs(small)
    with open(os.path.join(big, "big.bin"), "wb") as f:
        block = os.urandom(1 << 20)
        for i in range(big_mib):
            f.write(block[i % 256:] + block[: i % 256])
    for i in range(small_files):
        d = os.path.join(small, f"d{i % 100}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i}"), "wb") as f:
            f.write(os.urandom(4096))
    return {"2 GiB file" if big_mib == 2048 else f"{big_mib} MiB file": big,
            f"{small_files} files of 4 KiB": small}


def tree_bytes(path):
    total = 0
    for dirpath, _, files in os.walk(path):
        for f in files:
            total += os.path.getsize(os.path.join(dirpath, f))
    return total


def zolva(program, src, work, recv_ns=None, send_ns=None, recv_ip="127.0.0.1"):
    dest = os.path.join(work, "zolva-dest")
    shutil.rmtree(dest, ignore_errors=True)
    receiver = Node(program, os.path.join(work, "rdata"), "accept:" + dest, recv_ns)
    sender = Node(program, os.path.join(work, "sdata"), "reject:declined", send_ns)
    try:
        start = time.monotonic()
        sender.command("send", receiver.ready["id"], f"{recv_ip}:{receiver.ready['port']}", src)
        tid = sender.wait(lambda j: j.get("type") in ("sent", "send_error"))
        if tid["type"] != "sent":
            raise RuntimeError(tid["message"])
        end = sender.wait(lambda j: j.get("type") in ("transfer_completed", "transfer_failed") and j.get("id") == tid["id"])
        elapsed = time.monotonic() - start
        if end["type"] != "transfer_completed":
            raise RuntimeError(f"transfer failed: {end['status']}")
        receiver.wait(lambda j: j.get("type") == "transfer_completed" and j.get("id") == tid["id"])
        return elapsed, sender.peak_mib(), receiver.peak_mib()
    finally:
        sender.stop()
        receiver.stop()
        shutil.rmtree(os.path.join(work, "zolva-dest"), ignore_errors=True)


def tar_nc(src, work, recv_ns=None, send_ns=None, recv_ip="127.0.0.1", port=47011):
    dest = os.path.join(work, "nc-dest")
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    recv_cmd = f"nc -l -N 0.0.0.0 {port} | tar -x -C {dest}"
    if recv_ns:
        recv_cmd = f"ip netns exec {recv_ns} sh -c {shlex_quote(recv_cmd)}"
    r = subprocess.Popen(recv_cmd, shell=True)
    time.sleep(0.3)
    parent, name = os.path.split(src.rstrip("/"))
    start = time.monotonic()
    send_cmd = f"tar -c -C {parent} {name} | nc -N {recv_ip} {port}"
    _, send_peak = run_timed(send_cmd, send_ns)
    _, status, usage = os.wait4(r.pid, 0)
    elapsed = time.monotonic() - start
    shutil.rmtree(dest, ignore_errors=True)
    return elapsed, send_peak, usage.ru_maxrss / 1024


class Sshd:
    """A throw-away sshd on loopback (or in a namespace) with a key made for this run."""

    def __init__(self, work, netns=None, listen="127.0.0.1", port=47022):
        self.dir = os.path.join(work, "ssh")
        os.makedirs(self.dir, exist_ok=True)
        self.host_key = os.path.join(self.dir, "host")
        self.user_key = os.path.join(self.dir, "user")
        for k in (self.host_key, self.user_key):
            if not os.path.exists(k):
                subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k], check=True)
        auth = os.path.join(self.dir, "authorized_keys")
        shutil.copy(self.user_key + ".pub", auth)
        os.chmod(auth, 0o600)
        self.port = port
        self.listen = listen
        cmd = [which("sshd"), "-D", "-e", "-f", "/dev/null", "-h", self.host_key, "-p", str(port),
               "-o", f"ListenAddress={listen}", "-o", f"AuthorizedKeysFile={auth}",
               "-o", "PasswordAuthentication=no", "-o", "StrictModes=no", "-o", "PermitRootLogin=yes",
               # scp speaks the file-transfer subsystem, which an sshd without a config lacks
               "-o", "Subsystem=sftp internal-sftp"]
        # sshd insists on its privilege-separation folder, which a fresh machine may not have
        os.makedirs("/run/sshd", exist_ok=True)
        if netns:
            cmd = ["ip", "netns", "exec", netns] + cmd
        self.proc = subprocess.Popen(cmd, stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    def ssh_opts(self):
        return (f"-i {self.user_key} -p {self.port} -o StrictHostKeyChecking=no "
                f"-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def scp(src, work, sshd, host, send_ns=None):
    dest = os.path.join(work, "scp-dest")
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    opts = sshd.ssh_opts().replace("-p ", "-P ")
    secs, peak = run_timed(f"scp -q -r {opts} {src} root@{host}:{dest}/", send_ns)
    shutil.rmtree(dest, ignore_errors=True)
    return secs, peak, None


def rsync(src, work, sshd, host, send_ns=None):
    dest = os.path.join(work, "rsync-dest")
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    secs, peak = run_timed(f"rsync -a -e 'ssh {sshd.ssh_opts()}' {src} root@{host}:{dest}/", send_ns)
    shutil.rmtree(dest, ignore_errors=True)
    return secs, peak, None


def setup_netns():
    cmds = [
        "ip netns add zbench-a", "ip netns add zbench-b",
        "ip link add zb-va type veth peer name zb-vb",
        "ip link set zb-va netns zbench-a", "ip link set zb-vb netns zbench-b",
        "ip -n zbench-a addr add 10.231.0.1/24 dev zb-va", "ip -n zbench-b addr add 10.231.0.2/24 dev zb-vb",
        "ip -n zbench-a link set zb-va mtu 1500 up", "ip -n zbench-b link set zb-vb mtu 1500 up",
        "ip -n zbench-a link set lo up", "ip -n zbench-b link set lo up",
    ]
    for c in cmds:
        subprocess.run(c, shell=True, check=True)


def teardown_netns():
    for ns in ("zbench-a", "zbench-b"):
        subprocess.run(f"ip netns del {ns}", shell=True, stderr=subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("node")
    ap.add_argument("--big-mib", type=int, default=2048)
    ap.add_argument("--small-files", type=int, default=10000)
    ap.add_argument("--no-netns", action="store_true")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="zolva-bench-")
    missing = [t for t in ("sshd", "ssh", "scp", "rsync", "nc", "tar") if not which(t)]
    if missing:
        print(f"not installed, skipped: {', '.join(missing)}")
    have_ssh = which("sshd") and which("ssh")
    try:
        sets = make_data(os.path.join(work, "src"), args.big_mib, args.small_files)
        places = [("loopback", None, None, "127.0.0.1")]
        if not args.no_netns and os.geteuid() == 0:
            teardown_netns()
            setup_netns()
            places.append(("namespaces (veth, MTU 1500)", "zbench-b", "zbench-a", "10.231.0.2"))
        print(f"{'where':<30} {'data':<22} {'tool':<10} {'seconds':>8} {'MB/s':>9} {'zolva x':>8} "
              f"{'send MiB':>9} {'recv MiB':>9}")
        for where, rns, sns, ip in places:
            sshd = Sshd(work, rns, ip) if have_ssh and which("scp") else None
            for label, src in sets.items():
                size = tree_bytes(src)
                results = {}
                results["zolva"] = zolva(args.node, src, work, rns, sns, ip)
                if sshd:
                    results["scp"] = scp(src, work, sshd, ip, sns)
                    if which("rsync"):
                        results["rsync"] = rsync(src, work, sshd, ip, sns)
                if which("nc"):
                    results["tar|nc"] = tar_nc(src, work, rns, sns, ip)
                zsecs = results["zolva"][0]
                for tool, (secs, sp, rp) in results.items():
                    ratio = "" if tool == "zolva" else f"{secs / zsecs:.2f}"
                    rp_text = f"{rp:.0f}" if rp is not None else "-"
                    print(f"{where:<30} {label:<22} {tool:<10} {secs:8.2f} {size / MB / secs:9.1f} {ratio:>8} "
                          f"{sp:9.0f} {rp_text:>9}")
                sys.stdout.flush()
            if sshd:
                sshd.stop()
        print("zolva x: how many times longer the other tool took than zolva (above 1: zolva is faster)")
    finally:
        if not args.no_netns and os.geteuid() == 0:
            teardown_netns()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
