# GateWarden agent image (Debian 12), to run beside nginx in one pod; see
# "Running in a container" in the README and deploy/pod/gatewarden-pod.yaml.
#
#   podman build -t gatewarden-agent:0.9.6 -f Containerfile .
#
# The build stage compiles the agent and the web UI (Debian's Node.js and
# npm, packages from the npm registry as package-lock.json pins them) and
# lays them out with `cmake --install`; the runtime stage holds the binary, the UI, mmdblookup and the
# shared libraries, and runs as an unprivileged user on the built-in
# defaults (127.0.0.1:9443, read-only, container paths).

FROM docker.io/library/debian:12 AS build
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      g++ cmake ninja-build pkg-config \
      libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev \
      libcurl4-openssl-dev libre2-dev libfmt-dev libmaxminddb-dev zlib1g-dev libgtest-dev libgmock-dev \
      nodejs npm \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY . .
RUN cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BENCH=OFF \
 && cmake --build build --target gatewarden-agent gw_ui \
 && DESTDIR=/out cmake --install build --prefix /usr --strip

FROM docker.io/library/debian:12-slim
# Run-time libraries of the binary (libcurl is opened at run time), the
# GeoIP lookup tool and curl for the health probe.
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      libcurl4 libre2-9 libfmt9 libmaxminddb0 libboost-json1.81.0 libboost-url1.81.0 \
      mmdb-bin curl ca-certificates \
 && rm -rf /var/lib/apt/lists/* \
 && groupadd --system --gid 10001 gatewarden \
 && useradd --system --uid 10001 --gid gatewarden --groups adm \
      --home-dir /nonexistent --no-create-home --shell /usr/sbin/nologin gatewarden \
 && install -d -o gatewarden -g gatewarden -m 0755 /var/lib/gatewarden/generated/waf
COPY --from=build /out/usr/bin/gatewarden-agent /usr/bin/gatewarden-agent
COPY --from=build /out/usr/share/gatewarden /usr/share/gatewarden
COPY --from=build /out/usr/share/doc/gatewarden-agent /usr/share/doc/gatewarden-agent
USER gatewarden
EXPOSE 9443
HEALTHCHECK --interval=30s --timeout=3s \
  CMD curl -fsS -o /dev/null http://127.0.0.1:9443/gatewarden/agent/healthz || exit 1
ENTRYPOINT ["/usr/bin/gatewarden-agent"]
