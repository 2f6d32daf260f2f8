# Sourced: the Wine settings of a Windows build folder ($out), with its
# prefix made once (the first start of Wine is slow; later ones reuse it).
export WINEPREFIX="$out/wine" WINEDEBUG=-all WINEARCH=win64
# No prompts to install Mono or Gecko, which nothing here uses.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows: creating the Wine prefix"
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
