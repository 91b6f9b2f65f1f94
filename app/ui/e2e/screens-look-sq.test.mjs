import { screensLook } from "./screens-look.mjs";

screensLook("sq");
