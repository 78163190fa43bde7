# Container image: the statically linked server and the few files it reads,
# nothing else (no shell, no package manager).
#
#   docker build -t staticd .
#   docker run --read-only --cap-drop=ALL -p 8080:8080 -v /var/www/site:/srv/www:ro staticd
#
# Where no registry can be reached, scripts/image-build.sh makes the same image
# offline, from this file's final stage and the same root file system.

FROM debian:12 AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      g++ cmake ninja-build media-types tzdata \
 && rm -rf /var/lib/apt/lists/*
COPY CMakeLists.txt /src/
COPY packaging /src/packaging
COPY scripts /src/scripts
COPY src /src/src
RUN bash /src/scripts/image-rootfs.sh /rootfs

FROM scratch
COPY --from=build /rootfs/ /
USER 65532:65532
WORKDIR /
ENV WWWROOT=/srv/www
EXPOSE 8080/tcp
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/staticd"]
