import { useNavigate } from "react-router";
import { errorText } from "../lib/errors";
import { connectToDevice } from "../lib/commands";
import { useToast } from "../notifications/toastStore";

/** Connects without a password and opens the session screen; a failure stays on the screen. */
export function useConnectAndOpen(successTitle: string, failureTitle: string) {
  const toast = useToast();
  const navigate = useNavigate();
  return async (address: string, name: string) => {
    try {
      await connectToDevice(address);
      toast.success(successTitle, name);
      navigate("/connect");
    } catch (failure) {
      toast.error(failureTitle, errorText(failure));
    }
  };
}
